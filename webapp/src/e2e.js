// End-to-end encryption on the phone, with WebCrypto only: the same formats as the programs on the
// computers (checked against the same vectors, tests/contract/e2e_vectors.json).
//
// Account key (32 bytes) -> HKDF-SHA256, no salt:
//   keyId   = base64url(HKDF(key, "farwick e2e1 key id", 16 bytes))
//   textKey = HKDF(key, "farwick e2e1 text key") as a non-extractable AES-256-GCM key
// A sealed text: "e2e1." + base64url(12-byte nonce ‖ ciphertext ‖ 16-byte tag), its associated data
// "farwick e2e1 text" ‖ lp(uid) ‖ lp(conversation) ‖ lp(message) ‖ lp(field), lp = 4-byte
// big-endian length then UTF-8 bytes: a text moved to another place does not open.
// Pairing: a 16-byte secret shown as a Crockford base32 code; the offer at
// /sessions/{uid}/_pairing/{offerId} is {wrapped, keyId, expires} (see the C++ pairing_offer.hpp).
//
// The raw account key lives only inside openPairingOffer; the page keeps CryptoKeys it cannot
// export, in IndexedDB.
import { inStore } from './idb_store.js';

export const SEALED_PREFIX = 'e2e1.';
const TEXT_LABEL = 'farwick e2e1 text';
const KEY_ID_LABEL = 'farwick e2e1 key id';
const TEXT_KEY_LABEL = 'farwick e2e1 text key';
const OFFER_ID_LABEL = 'farwick pair1 offer id';
const TAKEN_LABEL = 'farwick pair1 taken';
const WRAP_KEY_LABEL = 'farwick pair1 wrap key';
const OFFER_LABEL = 'farwick pair1 offer';
const NONCE_BYTES = 12;
const TAG_BYTES = 16;
const ACCOUNT_KEY_BYTES = 32;
const SECRET_BYTES = 16;

const subtle = () => globalThis.crypto.subtle;
const utf8 = new TextEncoder();
const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

// Unpadded base64url; decoding is strict (no padding, no stray bits) and gives null otherwise.
// Bytes as `width`-bit digits of `alphabet`, most significant first; the last digit is padded with zero bits.
function encodeBits(bytes, alphabet, width) {
  let out = '';
  let acc = 0;
  let bits = 0;
  for (const b of bytes) {
    acc = ((acc << 8) | b) & 0xffff;
    bits += 8;
    while (bits >= width) {
      bits -= width;
      out += alphabet[(acc >> bits) & ((1 << width) - 1)];
    }
  }
  if (bits > 0) out += alphabet[(acc << (width - bits)) & ((1 << width) - 1)];
  return out;
}

export function base64urlEncode(bytes) {
  return encodeBits(bytes, B64, 6);
}

export function base64urlDecode(text) {
  if (typeof text !== 'string' || text.length % 4 === 1) return null;
  const out = new Uint8Array(Math.floor((text.length * 6) / 8));
  let acc = 0;
  let bits = 0;
  let n = 0;
  for (const c of text) {
    const v = B64.indexOf(c);
    if (v < 0 || c.length !== 1) return null;
    acc = ((acc << 6) | v) & 0xffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = (acc >> bits) & 0xff;
    }
  }
  if ((acc & ((1 << bits) - 1)) !== 0) return null;
  return out;
}

function crockfordEncode(bytes) {
  return encodeBits(bytes, CROCKFORD, 5);
}

function crockfordValue(c) {
  const u = c.toUpperCase();
  if (u === 'I' || u === 'L') return 1;
  if (u === 'O') return 0;
  return u.length === 1 ? CROCKFORD.indexOf(u) : -1;
}

function crockfordDecode(letters, nBytes) {
  if (letters.length !== Math.ceil((nBytes * 8) / 5)) return null;
  const out = new Uint8Array(nBytes);
  let acc = 0;
  let bits = 0;
  let n = 0;
  for (const c of letters) {
    const v = crockfordValue(c);
    if (v < 0) return null;
    acc = ((acc << 5) | v) & 0xffff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = (acc >> bits) & 0xff;
    }
  }
  if ((acc & ((1 << bits) - 1)) !== 0) return null;
  return out;
}

function associatedData(label, parts) {
  const encoded = parts.map((p) => utf8.encode(p));
  const out = new Uint8Array(label.length + encoded.reduce((n, p) => n + 4 + p.length, 0));
  out.set(utf8.encode(label));
  let at = label.length;
  for (const p of encoded) {
    new DataView(out.buffer).setUint32(at, p.length);
    out.set(p, at + 4);
    at += 4 + p.length;
  }
  return out;
}

async function hkdfBits(secretKey, label, nBytes) {
  const params = { name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: utf8.encode(label) };
  return new Uint8Array(await subtle().deriveBits(params, secretKey, nBytes * 8));
}

async function hkdfAesKey(secretKey, label, usages) {
  const params = { name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: utf8.encode(label) };
  return subtle().deriveKey(params, secretKey, { name: 'AES-GCM', length: 256 }, false, usages);
}

const importSecret = (raw) => subtle().importKey('raw', raw, 'HKDF', false, ['deriveBits', 'deriveKey']);

// "XXXX-XXXX": the first 40 bits of a key id, as the computers show it. '' for anything else.
export function keyFingerprint(keyId) {
  const id = base64urlDecode(keyId);
  if (!id || id.length !== 16) return '';
  const letters = crockfordEncode(id.subarray(0, 5));
  return `${letters.slice(0, 4)}-${letters.slice(4)}`;
}

// {keyId, fingerprint, textKey} of a 32-byte account key; textKey cannot be exported.
export async function deriveAccountKeys(raw) {
  if (!(raw instanceof Uint8Array) || raw.length !== ACCOUNT_KEY_BYTES) throw new TypeError('an account key is 32 bytes');
  const secret = await importSecret(raw);
  const keyId = base64urlEncode(await hkdfBits(secret, KEY_ID_LABEL, 16));
  const textKey = await hkdfAesKey(secret, TEXT_KEY_LABEL, ['encrypt', 'decrypt']);
  return { keyId, fingerprint: keyFingerprint(keyId), textKey };
}

export const isSealedText = (value) => typeof value === 'string' && value.startsWith(SEALED_PREFIX);

function placeBytes(place) {
  return associatedData(TEXT_LABEL, [place.uid, place.conversation, place.message, place.field]);
}

// The sealed form of `plain` at `place` ({uid, conversation, message, field}). `fixedNonce` is for
// test vectors only: two texts under one key and one nonce give both away.
export function sealText(keys, place, plain, fixedNonce) {
  return sealBytes(keys, place, utf8.encode(plain), fixedNonce);
}

// The same sealed form for bytes that need not be UTF-8 (an attachment's chunk).
export async function sealBytes(keys, place, bytes, fixedNonce) {
  const nonce = fixedNonce ?? globalThis.crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
  const params = { name: 'AES-GCM', iv: nonce, additionalData: placeBytes(place), tagLength: 128 };
  const sealed = new Uint8Array(await subtle().encrypt(params, keys.textKey, bytes));
  const all = new Uint8Array(NONCE_BYTES + sealed.length);
  all.set(nonce);
  all.set(sealed, NONCE_BYTES);
  return SEALED_PREFIX + base64urlEncode(all);
}

// {ok: true, bytes} or {ok: false, kind} as openText, without the UTF-8 check. Never throws.
export async function openBytes(keys, place, value) {
  if (!isSealedText(value)) return { ok: false, kind: 'not-encrypted' };
  const all = base64urlDecode(value.slice(SEALED_PREFIX.length));
  if (!all || all.length < NONCE_BYTES + TAG_BYTES) return { ok: false, kind: 'invalid' };
  try {
    const params = { name: 'AES-GCM', iv: all.subarray(0, NONCE_BYTES), additionalData: placeBytes(place), tagLength: 128 };
    return { ok: true, bytes: new Uint8Array(await subtle().decrypt(params, keys.textKey, all.subarray(NONCE_BYTES))) };
  } catch {
    return { ok: false, kind: 'not-authentic' };
  }
}

// {ok: true, text} or {ok: false, kind}: 'not-encrypted' (no "e2e1." prefix: a plain text),
// 'invalid' (not base64url, too short, not UTF-8) or 'not-authentic' (another key, forged, moved).
// Never throws.
export async function openText(keys, place, value) {
  const r = await openBytes(keys, place, value);
  if (!r.ok) return r;
  try {
    return { ok: true, text: strictUtf8.decode(r.bytes) };
  } catch {
    return { ok: false, kind: 'invalid' };
  }
}

// "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XX" of a 16-byte secret.
export function formatPairingCode(secret) {
  return crockfordEncode(secret).match(/.{1,4}/g).join('-');
}

// The 16-byte secret a typed code spells (dashes, white space, case and I/L/O ignored), or null.
export function parsePairingCode(typed) {
  if (typeof typed !== 'string') return null;
  const letters = typed.replace(/[-\s]/g, '');
  return letters.length > 64 ? null : crockfordDecode(letters, SECRET_BYTES);
}

export async function pairingOfferId(secret) {
  return base64urlEncode(await hkdfBits(await importSecret(secret), OFFER_ID_LABEL, 16));
}

// What this device writes into the offer it took (its "taken"): only a holder of the code can
// make it, so the offering device knows a device paired rather than that the offer went away.
export async function pairingTakenMark(secret) {
  return base64urlEncode(await hkdfBits(await importSecret(secret), TAKEN_LABEL, 32));
}

// {wrapped, keyId, expires} of a database record, or null.
export function readPairingOffer(record) {
  if (!record || typeof record !== 'object' || Array.isArray(record)) return null;
  const { wrapped, keyId, expires } = record;
  if (typeof wrapped !== 'string' || typeof keyId !== 'string' || !Number.isSafeInteger(expires)) return null;
  return { wrapped, keyId, expires };
}

// {ok: true, keys} or {ok: false, kind}: 'expired', 'invalid' or 'not-authentic' (another code,
// another account, or anything in the offer changed). Never throws.
export async function openPairingOffer(offer, secret, uid, nowMs) {
  if (nowMs >= offer.expires) return { ok: false, kind: 'expired' };
  const all = base64urlDecode(offer.wrapped);
  if (!all || all.length !== NONCE_BYTES + ACCOUNT_KEY_BYTES + TAG_BYTES) return { ok: false, kind: 'invalid' };
  let raw;
  try {
    const secretKey = await importSecret(secret);
    const offerId = base64urlEncode(await hkdfBits(secretKey, OFFER_ID_LABEL, 16));
    const wrapKey = await hkdfAesKey(secretKey, WRAP_KEY_LABEL, ['decrypt']);
    const additionalData = associatedData(OFFER_LABEL, [uid, offerId, String(offer.expires), offer.keyId]);
    const params = { name: 'AES-GCM', iv: all.subarray(0, NONCE_BYTES), additionalData, tagLength: 128 };
    raw = new Uint8Array(await subtle().decrypt(params, wrapKey, all.subarray(NONCE_BYTES)));
  } catch {
    return { ok: false, kind: 'not-authentic' };
  }
  try {
    const keys = await deriveAccountKeys(raw);
    return keys.keyId === offer.keyId ? { ok: true, keys } : { ok: false, kind: 'not-authentic' };
  } finally {
    raw.fill(0);
  }
}

// Message keys made on the device, in the database's own form (src/crypto/push_id.hpp): 20 letters,
// the first 8 the time in ms (base 64, most significant first), then 12 random ones. A text is
// sealed at its message's place before the record exists, so the key cannot come from a POST.
const PUSH_LETTERS = '-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz';

export function pushId(nowMs = Date.now()) {
  let t = Math.max(0, Math.floor(nowMs));
  let time = '';
  for (let i = 0; i < 8; i += 1) {
    time = PUSH_LETTERS[t % 64] + time;
    t = Math.floor(t / 64);
  }
  // 256 is a multiple of 64: each letter is uniform.
  const random = globalThis.crypto.getRandomValues(new Uint8Array(12));
  return time + Array.from(random, (b) => PUSH_LETTERS[b % 64]).join('');
}

// The device's keys in IndexedDB: one record {uid, keyId, textKey}, the CryptoKey stored as such
// (still not exportable). "Sign out" calls forgetDeviceKeys.
const DB_NAME = 'farwick-e2e';
const STORE = 'keys';
const RECORD = 'account';

const inThisStore = (idb, mode, act) => inStore(idb, { name: DB_NAME, store: STORE }, mode, act);

export function saveDeviceKeys(uid, keys, idb = globalThis.indexedDB) {
  const record = { uid, keyId: keys.keyId, textKey: keys.textKey };
  return inThisStore(idb, 'readwrite', (store) => store.put(record, RECORD));
}

// {keyId, fingerprint, textKey} kept for `uid`, or null (none kept, or kept for another account).
export async function loadDeviceKeys(uid, idb = globalThis.indexedDB) {
  const record = await inThisStore(idb, 'readonly', (store) => store.get(RECORD));
  if (!record || record.uid !== uid || !(record.textKey instanceof CryptoKey)) return null;
  return { keyId: record.keyId, fingerprint: keyFingerprint(record.keyId), textKey: record.textKey };
}

export function forgetDeviceKeys(idb = globalThis.indexedDB) {
  return inThisStore(idb, 'readwrite', (store) => store.delete(RECORD));
}
