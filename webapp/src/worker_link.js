// The page's side of the service worker's messages: which conversation is on screen (the worker
// shows no notification for its answer), and where a tapped notification leads.
import { ASK_SHOWING, OPEN_AT } from './worker_messages.js';

export function listenToWorker(app) {
  if (!('serviceWorker' in navigator)) return;
  navigator.serviceWorker.addEventListener('message', (event) => {
    const msg = event.data && typeof event.data === 'object' ? event.data : {};
    if (msg.type === ASK_SHOWING && event.ports[0]) {
      const view = app.view;
      const shown = document.visibilityState === 'visible' && view && typeof view.conversation === 'function' ? view.conversation() : '';
      event.ports[0].postMessage({ conversation: shown || '' });
    } else if (msg.type === OPEN_AT && typeof msg.hash === 'string' && /^#\/(c\/[^#]*)?$/.test(msg.hash)) {
      if (location.hash !== msg.hash) location.hash = msg.hash;
      else app.route();
    }
  });
  navigator.serviceWorker.startMessages();
}
