// Pairing this device from a code shown on a device that holds the account's key (`farwick pair`,
// "Pair a device" on the control page): the offer at _pairing/{id of the code} is read, opened with
// the code, checked against the key the account publishes, kept as keys this page cannot export,
// and acknowledged (the offering device then removes it). A code that does not lead to an offer that opens changes nothing.
import { keyFingerprint, openPairingOffer, pairingOfferId, pairingTakenMark, parsePairingCode, readPairingOffer, saveDeviceKeys } from './e2e.js';

export class PairingError extends Error {}

const MAKE_ANOTHER = 'Make a new code on a paired computer (farwick pair, or "Pair a device" on its control page).';
const CODE_LETTERS = 26;

// The code a link brings: "#pair=CODE", or a pair=CODE among the values of the computer's link
// ("#/connect?apiKey=…&databaseURL=…&pair=CODE"). '' for none.
export function pairingCodeFromLink(hash) {
  const m = /^#(?:\/connect\?|)(.*)$/.exec(hash || '');
  if (!m) return '';
  const code = new URLSearchParams(m[1]).get('pair');
  return code ? code.trim() : '';
}

// What is wrong with a typed code that does not spell a secret: its length, or a typo in it.
export function codeMistake(typed) {
  const letters = String(typed).replace(/[-\s]/g, '');
  if (letters.length !== CODE_LETTERS) {
    return `That code has ${letters.length} letters and digits; a pairing code has ${CODE_LETTERS} (dashes do not matter). Check it and type it again.`;
  }
  const odd = [...letters].find((c) => !/[0-9A-HJKMNP-TV-Za-hjkmnp-tv-zIiLlOo]/.test(c));
  if (odd) return `That code has a typo: “${odd}” is never in a pairing code. Check it and type it again.`;
  return 'That code has a typo: it does not spell a pairing code. Check it and type it again.';
}

// {keys, fingerprint} once this device holds the account's keys; throws PairingError with what to
// do otherwise, and DbError when the database cannot be reached.
export async function pairDevice(branch, uid, typed) {
  const secret = parsePairingCode(typed);
  if (!secret) throw new PairingError(codeMistake(typed));
  try {
    const offerId = await pairingOfferId(secret);
    const offer = await branch.pairingOffer(offerId);
    const mark = await pairingTakenMark(secret);
    // Taken already by this code (nobody else can make its mark), not yet removed by the offering device.
    if (offer === null || (offer && offer.taken === mark)) throw new PairingError(`No device offers a key with this code: it is wrong, or it was used already. ${MAKE_ANOTHER}`);
    const read = readPairingOffer(offer);
    if (!read) throw new PairingError(`The pairing offer for this code cannot be read. ${MAKE_ANOTHER}`);
    const opened = await openPairingOffer(read, secret, uid, Date.now());
    if (!opened.ok) {
      if (opened.kind === 'expired') throw new PairingError(`This pairing code has expired. ${MAKE_ANOTHER}`);
      throw new PairingError(`The pairing offer for this code does not open with it. ${MAKE_ANOTHER}`);
    }
    // The account's published key must be the one offered: an offer of a replaced key is refused.
    const published = await branch.encryption();
    const keyId = published && typeof published.keyId === 'string' ? published.keyId : '';
    if (keyId && keyId !== opened.keys.keyId) {
      throw new PairingError(`This code offers key ${keyFingerprint(opened.keys.keyId)}, but the account now uses key ${keyFingerprint(keyId)}. ${MAKE_ANOTHER}`);
    }
    await saveDeviceKeys(uid, opened.keys);
    // Taken: the offering device sees the mark and removes the offer. If this write fails the
    // offer still expires.
    await branch.markPairingOfferTaken(offerId, mark).catch(() => {});
    return { keys: opened.keys, fingerprint: opened.keys.fingerprint };
  } finally {
    secret.fill(0);
  }
}
