// The signed-in session, kept in IndexedDB so that the page and the service worker both read it
// (a worker has no localStorage): one record {uid, email, refreshToken, apiKey, databaseURL,
// authEmulatorHost}, the services it belongs to with it. The ID token is never stored.
import { inStore } from './idb_store.js';

const DB_NAME = 'farwick-session';
const STORE = 'session';
const RECORD = 'current';
const LEGACY = 'farwick.session'; // where the page kept it before, in localStorage

const inThisStore = (idb, mode, act) => inStore(idb, { name: DB_NAME, store: STORE }, mode, act);

const str = (v) => (typeof v === 'string' ? v : '');

function valid(record) {
  if (!record || typeof record !== 'object' || !str(record.uid) || !str(record.refreshToken)) return null;
  return {
    uid: record.uid, email: str(record.email), refreshToken: record.refreshToken,
    apiKey: str(record.apiKey), databaseURL: str(record.databaseURL), authEmulatorHost: str(record.authEmulatorHost),
  };
}

// Reads and writes in the order they were asked for: a sign-out after a renewal leaves nothing
// behind, and a read after a sign-out finds nothing.
let queue = Promise.resolve();
function inOrder(step) {
  const next = queue.then(step);
  queue = next.catch(() => {});
  return next;
}

// The kept session, or null. One the page kept in localStorage before moves here (without the
// services it belongs to: the page's own are taken for them).
export function readSession(idb = globalThis.indexedDB) {
  return inOrder(async () => {
    let kept = valid(await inThisStore(idb, 'readonly', (store) => store.get(RECORD)));
    if (typeof localStorage === 'undefined') return kept;
    if (!kept) {
      try {
        kept = valid(JSON.parse(localStorage.getItem(LEGACY) || 'null'));
      } catch {
        kept = null; // unreadable: signed out
      }
      if (kept) await inThisStore(idb, 'readwrite', (store) => store.put(kept, RECORD));
    }
    localStorage.removeItem(LEGACY);
    return kept;
  });
}

export function writeSession(session, idb = globalThis.indexedDB) {
  const record = valid(session);
  if (!record) return Promise.resolve();
  return inOrder(() => inThisStore(idb, 'readwrite', (store) => store.put(record, RECORD)));
}

export function clearSession(idb = globalThis.indexedDB) {
  if (typeof localStorage !== 'undefined') localStorage.removeItem(LEGACY);
  return inOrder(() => inThisStore(idb, 'readwrite', (store) => store.delete(RECORD)));
}

// Whether a kept session belongs to these services (a device moved to another project starts
// signed out); one moved from localStorage names none and is the page's.
export function sessionFor(session, config) {
  if (!session || !config) return false;
  if (!session.apiKey && !session.databaseURL) return true;
  return session.apiKey === config.apiKey && session.databaseURL === config.databaseURL;
}
