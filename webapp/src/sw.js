// Keeps the app's own files so it starts with no network; the services are never cached.
// The build fills in the version and the file list, so every build installs a fresh cache.
import { decideFromWorker } from './worker_decide.js';
import { ASK_SHOWING, OPEN_AT, appAddress } from './worker_messages.js';

/* global FARWICK_SHELL_VERSION, FARWICK_SHELL_FILES */
const VERSION = FARWICK_SHELL_VERSION;
const SHELL = FARWICK_SHELL_FILES;
const CACHE = `farwick-shell-${VERSION}`;

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(SHELL)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys()
      .then((keys) => Promise.all(keys.filter((k) => k.startsWith('farwick-shell-') && k !== CACHE).map((k) => caches.delete(k))))
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  const url = new URL(request.url);
  if (request.method !== 'GET' || url.origin !== self.location.origin) return;
  if (url.pathname.endsWith('/config.json') || request.mode === 'navigate') {
    // Fresh when online (a redeploy may move the services), the kept copy when not.
    event.respondWith(
      fetch(request)
        .then((reply) => {
          if (reply.ok) {
            const copy = reply.clone();
            caches.open(CACHE).then((cache) => cache.put(request.mode === 'navigate' ? './' : request, copy));
          }
          return reply;
        })
        .catch(() => caches.match(request.mode === 'navigate' ? './' : request).then((hit) => hit || Response.error())),
    );
    return;
  }
  event.respondWith(caches.match(request).then((hit) => hit || fetch(request)));
});

// Every push is shown, never left to the browser's generic notice: the computer that sent it as the
// title, the line it carries (the tool and its command, an answer's first line) as the body, what
// it is about as the tag, and where it leads as its data. A tool's request also offers Allow and
// Deny (where the platform shows actions; elsewhere the tap opens it). The one push not shown:
// the end of a run whose conversation the app is showing on a visible screen (Chromium asks for
// no notification while a page of the site is the visible tab).
const text = (v) => (typeof v === 'string' ? v : '');
const ASK_BOUND_MS = 1_000;
const ON_SCREEN_KINDS = new Set(['answer', 'failure']);

function payloadOf(data) {
  let p = {};
  try {
    p = data ? data.json() : {};
  } catch {
    p = {};
  }
  return p !== null && typeof p === 'object' ? p : {};
}

// The conversation a window shows, asked of the page itself (its address alone does not say
// whether the conversation is on screen); '' when it does not answer in time.
function askShowing(client) {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    const timer = setTimeout(() => resolve(''), ASK_BOUND_MS);
    channel.port1.onmessage = (e) => {
      clearTimeout(timer);
      resolve(text(e.data && e.data.conversation));
    };
    client.postMessage({ type: ASK_SHOWING }, [channel.port2]);
  });
}

async function onScreen(conversation) {
  const windows = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
  const visible = windows.filter((w) => w.visibilityState === 'visible');
  return (await Promise.all(visible.map(askShowing))).includes(conversation);
}

async function showPush(p) {
  const conversation = text(p.conversation);
  if (ON_SCREEN_KINDS.has(p.kind) && conversation && (await onScreen(conversation).catch(() => false))) return;
  const title = [text(p.computer), text(p.project)].filter(Boolean).join(' · ') || 'Farwick';
  const tool = p.kind === 'request' && (text(p.requestKind) || 'tool') === 'tool';
  const tag = p.kind === 'request' ? text(p.requestKind) || 'tool' : text(p.kind) || 'notice';
  const data = { conversation, message: text(p.message), request: text(p.request) };
  const options = { body: text(p.line), tag, data };
  if (tool && data.request) options.actions = [{ action: 'allow', title: 'Allow' }, { action: 'deny', title: 'Deny' }];
  await self.registration.showNotification(title, options);
}

self.addEventListener('push', (event) => {
  event.waitUntil(showPush(payloadOf(event.data)));
});

// The app at the conversation, at the request or message: a window already open goes there (the
// page moves itself, keeping what it holds) and comes to the front, else a new one opens.
async function openApp(data) {
  const hash = appAddress(data);
  const windows = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
  const open = windows.find((w) => w.visibilityState === 'visible') || windows[0];
  if (!open) return self.clients.openWindow(new URL(`./${hash}`, self.registration.scope).href);
  open.postMessage({ type: OPEN_AT, hash });
  return open.focus().catch(() => open);
}

async function clicked(notification, action) {
  const data = notification.data && typeof notification.data === 'object' ? notification.data : {};
  if (action === 'allow' || action === 'deny') {
    let outcome;
    try {
      outcome = await decideFromWorker(data, action === 'allow');
    } catch {
      outcome = 'failed';
    }
    // Decided here, or before, or gone: the app shows which when it is opened.
    if (outcome === 'decided' || outcome === 'already' || outcome === 'gone') return undefined;
    if (outcome === 'failed') {
      // Never a tap that looks taken but is not: said, and the tap opens the request.
      return self.registration.showNotification(notification.title, {
        body: 'Not decided: Farwick could not reach the database. Tap to open the request.', tag: notification.tag, data,
      });
    }
  }
  return openApp(data);
}

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  const work = clicked(event.notification, event.action);
  try {
    event.waitUntil(work);
  } catch {
    // An event made by a script has no lifetime to extend; the work goes on regardless.
  }
});
