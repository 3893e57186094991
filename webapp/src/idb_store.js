// One object store of one IndexedDB database, opened for each use and closed again: the device's
// keys (e2e.js) and the signed-in session (session_store.js), read by the page and the worker.

function openDb(idb, name, store) {
  return new Promise((resolve, reject) => {
    const req = idb.open(name, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(store);
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

// The result of `act(objectStore)` once its transaction is complete.
export async function inStore(idb, { name, store }, mode, act) {
  const db = await openDb(idb, name, store);
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction(store, mode);
      const req = act(tx.objectStore(store));
      tx.oncomplete = () => resolve(req.result);
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}
