// Keeps the app's own files so it starts with no network; the services are never cached.
// The build fills in the version and the file list, so every build installs a fresh cache.
const VERSION = '__VERSION__';
const SHELL = __FILES__;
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
// it is about as the tag, and where it leads as its data.
const text = (v) => (typeof v === 'string' ? v : '');
self.addEventListener('push', (event) => {
  let p = {};
  try {
    p = event.data ? event.data.json() : {};
  } catch {
    p = {};
  }
  if (p === null || typeof p !== 'object') p = {};
  const title = [text(p.computer), text(p.project)].filter(Boolean).join(' · ') || 'Farwick';
  const tag = p.kind === 'request' ? text(p.requestKind) || 'tool' : text(p.kind) || 'notice';
  const data = { conversation: text(p.conversation), message: text(p.message), request: text(p.request) };
  event.waitUntil(self.registration.showNotification(title, { body: text(p.line), tag, data }));
});

// A tap opens the app at the conversation (an open window goes there, else a new one opens).
self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  const conversation = text(event.notification.data && event.notification.data.conversation);
  const url = new URL(conversation ? `./#/c/${encodeURIComponent(conversation)}` : './', self.registration.scope).href;
  event.waitUntil(
    self.clients.matchAll({ type: 'window', includeUncontrolled: true }).then((windows) => {
      const open = windows[0];
      if (!open) return self.clients.openWindow(url);
      return open.navigate(url).then((moved) => (moved || open).focus());
    }),
  );
});
