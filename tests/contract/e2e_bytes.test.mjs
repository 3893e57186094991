// Sealed bytes in the web app (webapp/src/e2e.js sealBytes/openBytes): the sealed-text format
// for bytes that need not be UTF-8, checked against AES-256-GCM computed here with node's own
// crypto from the text key of the shared vectors, and against the computers' vector file
// (sealed_bytes.json) where it is present.
import assert from 'node:assert/strict';
import { createCipheriv } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import * as e2e from '../../webapp/src/e2e.js';

const v = JSON.parse(readFileSync(new URL('./e2e_vectors.json', import.meta.url), 'utf8'));
const b64 = (text) => Buffer.from(e2e.base64urlDecode(text));
const hex = (text) => new Uint8Array(Buffer.from(text, 'hex'));

// "farwick e2e1 text" ‖ lp(uid) ‖ lp(conversation) ‖ lp(message) ‖ lp(field)
function placeBytes(place) {
  const parts = [Buffer.from('farwick e2e1 text')];
  for (const p of [place.uid, place.conversation, place.message, place.field]) {
    const b = Buffer.from(p, 'utf8');
    const n = Buffer.alloc(4);
    n.writeUInt32BE(b.length);
    parts.push(n, b);
  }
  return Buffer.concat(parts);
}

function sealedHere(textKey, place, plain, nonce) {
  const cipher = createCipheriv('aes-256-gcm', textKey, nonce);
  cipher.setAAD(placeBytes(place));
  const body = Buffer.concat([cipher.update(plain), cipher.final(), cipher.getAuthTag()]);
  return `e2e1.${Buffer.concat([nonce, body]).toString('base64url')}`;
}

const place = { uid: 'uidAnn', conversation: 'conv-1', message: '-Ogbptg-abcdefghijkl', field: 'attachments/a0/chunks/c000' };

test('bytes seal as node\'s AES-256-GCM does at their place, and open back, UTF-8 or not', async () => {
  const keys = await e2e.deriveAccountKeys(b64(v.key.raw));
  const textKey = b64(v.key.textKey);
  const nonce = new Uint8Array(12).fill(7);
  const cases = [
    ['not UTF-8', Uint8Array.from([0xff, 0xfe, 0x00, 0x80, 0xc3])],
    ['empty', new Uint8Array(0)],
    ['a whole chunk', Uint8Array.from({ length: 256 * 1024 }, (_, i) => (i * 31) & 0xff)],
  ];
  for (const [name, plain] of cases) {
    const sealed = await e2e.sealBytes(keys, place, plain, nonce);
    assert.equal(sealed, sealedHere(textKey, place, plain, Buffer.from(nonce)), name);
    assert.deepEqual(await e2e.openBytes(keys, place, sealed), { ok: true, bytes: plain }, name);
  }
  const sealed = await e2e.sealBytes(keys, place, Uint8Array.from([0xff]));
  assert.deepEqual(await e2e.openText(keys, place, sealed), { ok: false, kind: 'invalid' }, 'not a text');
  const refused = [
    ['another chunk\'s place', () => e2e.openBytes(keys, { ...place, field: 'attachments/a0/chunks/c001' }, sealed), 'not-authentic'],
    ['another key', async () => e2e.openBytes(await e2e.deriveAccountKeys(b64(v.otherKey.raw)), place, sealed), 'not-authentic'],
    ['plain base64url', () => e2e.openBytes(keys, place, 'AAAA'), 'not-encrypted'],
    ['too short', () => e2e.openBytes(keys, place, 'e2e1.AAAA'), 'invalid'],
  ];
  for (const [name, open, kind] of refused) assert.deepEqual(await open(), { ok: false, kind }, name);
});

const computersVectors = new URL('./sealed_bytes.json', import.meta.url);
test('the computers\' sealed-bytes vectors', async () => {
  const file = JSON.parse(readFileSync(computersVectors, 'utf8'));
  const keys = await e2e.deriveAccountKeys(b64(file.key.raw));
  for (const c of file.seal) {
    const plain = hex(c.plainHex);
    assert.equal(await e2e.sealBytes(keys, c.place, plain, hex(c.nonceHex)), c.sealed, c.name);
    assert.deepEqual(await e2e.openBytes(keys, c.place, c.sealed), { ok: true, bytes: plain }, c.name);
  }
  for (const c of file.moved) assert.equal((await e2e.openBytes(keys, c.place, c.value)).ok, false, c.name);
});
