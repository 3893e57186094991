// What the service worker and the page say to each other, and the app's address of a
// notification: #/c/<conversation>[/<message>[/<request>]].
export const ASK_SHOWING = 'farwick-showing'; // the worker asks; the page answers {conversation} on a port
export const OPEN_AT = 'farwick-open'; // {hash}: the page goes there

export function appAddress({ conversation, message, request } = {}) {
  const parts = [conversation, message, request].filter((p) => typeof p === 'string' && p !== '');
  if (!conversation || parts[0] !== conversation) return '#/';
  return `#/c/${parts.map(encodeURIComponent).join('/')}`;
}

// {conversation, message, request} of an app address's path after '#', or null.
export function conversationAddress(path) {
  const m = /^\/c\/([^/]+)(?:\/([^/]+))?(?:\/([^/]+))?$/.exec(path);
  if (!m) return null;
  const dec = (v) => (v ? decodeURIComponent(v) : '');
  return { conversation: dec(m[1]), message: dec(m[2]), request: dec(m[3]) };
}
