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
