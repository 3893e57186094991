// Allow or Deny from a notification, in the service worker: signed in from the session the page
// keeps (session_store.js), sealed with this device's own key when the account is encrypted, and
// written as the app writes it, only while the request still waits (Branch.decideOnce).
// Resolves 'decided', 'already', 'gone', or 'open' (the app must do it: signed out, not paired,
// or a request that needs more than a tap).
import { Auth } from './auth.js';
import { Branch } from './db.js';
import { loadDeviceKeys } from './e2e.js';
import { readSession } from './session_store.js';
import { BranchTexts, ENCRYPTION, accountKeyId } from './texts.js';

export async function decideFromWorker({ conversation, message, request }, allow) {
  if (!conversation || !message || !request) return 'open';
  const kept = await readSession();
  if (!kept) return 'open';
  const config = { apiKey: kept.apiKey, databaseURL: kept.databaseURL, authEmulatorHost: kept.authEmulatorHost };
  const auth = new Auth(config, { renewAhead: false });
  if (!(await auth.restore())) return 'open';
  const branch = new Branch(config, auth);
  const keys = await loadDeviceKeys(kept.uid).catch(() => null);
  const keyId = accountKeyId({ [ENCRYPTION]: await branch.encryption() });
  if (keyId && (!keys || keys.keyId !== keyId)) return 'open'; // this device must pair first
  branch.texts = new BranchTexts(kept.uid, keys);
  return branch.decideOnce(conversation, message, request, allow);
}
