// The web app's end-to-end encryption module (webapp/src/e2e.js) under node's WebCrypto, against
// the vectors the C++ code is checked with.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import * as e2e from '../../webapp/src/e2e.js';

const v = JSON.parse(readFileSync(new URL('./e2e_vectors.json', import.meta.url), 'utf8'));
const bytes = (b64) => e2e.base64urlDecode(b64);
const keysOf = (which) => e2e.deriveAccountKeys(bytes(v[which].raw));

test('derives the key id and fingerprint; the text key cannot be exported', async () => {
  for (const which of ['key', 'otherKey']) {
    const keys = await keysOf(which);
    assert.equal(keys.keyId, v[which].keyId);
    assert.equal(keys.fingerprint, v[which].fingerprint);
    assert.equal(keys.textKey.extractable, false);
    await assert.rejects(globalThis.crypto.subtle.exportKey('raw', keys.textKey));
  }
  assert.equal(e2e.keyFingerprint('not a key id'), '');
  await assert.rejects(e2e.deriveAccountKeys(new Uint8Array(31)), TypeError);
});

test('seals to the expected strings and opens them back', async () => {
  const keys = await keysOf('key');
  for (const c of v.seal) {
    assert.equal(await e2e.sealText(keys, c.place, c.plain, bytes(c.nonce)), c.sealed, c.name);
    assert.deepEqual(await e2e.openText(keys, c.place, c.sealed), { ok: true, text: c.plain }, c.name);
  }
  const fresh = await e2e.sealText(keys, v.seal[0].place, 'same');
  assert.notEqual(await e2e.sealText(keys, v.seal[0].place, 'same'), fresh);
});

test('refuses every text not sealed at its place with this key, by kind, without throwing', async () => {
  const keys = { key: await keysOf('key'), other: await keysOf('otherKey') };
  for (const c of v.open) {
    const got = await e2e.openText(c.key === 'other' ? keys.other : keys.key, c.place, c.value);
    assert.deepEqual(got, { ok: false, kind: c.kind }, c.name);
  }
  for (const odd of [undefined, null, 42, {}, 'e2e1.\u00e9\u00e9\u00e9\u00e9', 'e2e1.😀😀']) {
    assert.equal((await e2e.openText(keys.key, v.seal[0].place, odd)).ok, false);
  }
});

test('pairing code spells the secret and tolerates how people type it', () => {
  const p = v.pairing;
  assert.equal(e2e.formatPairingCode(bytes(p.secret)), p.code);
  for (const typed of p.typedAccepted) assert.deepEqual(e2e.parsePairingCode(typed), bytes(p.secret), typed);
  for (const typed of p.typedRefused) assert.equal(e2e.parsePairingCode(typed), null, typed);
  assert.equal(e2e.parsePairingCode(undefined), null);
});

test('opens the offer with its code and refuses every changed one', async () => {
  const p = v.pairing;
  assert.equal(await e2e.pairingOfferId(bytes(p.secret)), p.offerId);
  assert.equal(await e2e.pairingOfferId(bytes(p.otherSecret)), p.otherOfferId);
  assert.equal(await e2e.pairingTakenMark(bytes(p.secret)), p.takenMark);
  const opened = await e2e.openPairingOffer(e2e.readPairingOffer(p.offer), bytes(p.secret), p.uid, p.now);
  assert.equal(opened.ok, true);
  assert.equal(opened.keys.keyId, v.key.keyId);
  assert.equal(opened.keys.textKey.extractable, false);
  const sealed = v.seal[0];
  assert.deepEqual(await e2e.openText(opened.keys, sealed.place, sealed.sealed), { ok: true, text: sealed.plain });

  for (const c of p.failures) {
    const offer = e2e.readPairingOffer(c.offer);
    assert.ok(offer, c.name);
    const got = await e2e.openPairingOffer(offer, bytes(c.secret ?? p.secret), c.uid ?? p.uid, c.now ?? p.now);
    assert.deepEqual(got, { ok: false, kind: c.kind }, c.name);
  }
  for (const record of p.badRecords) assert.equal(e2e.readPairingOffer(record), null, JSON.stringify(record));
});

test('base64url has one spelling for every byte string', () => {
  const b = [];
  for (let n = 0; n <= 40; n += 1) {
    const arr = Uint8Array.from(b);
    assert.deepEqual(e2e.base64urlDecode(e2e.base64urlEncode(arr)), arr);
    assert.equal(e2e.base64urlEncode(arr), Buffer.from(arr).toString('base64url'));
    b.push((n * 37 + 201) & 0xff);
  }
  for (const bad of ['AB', 'AAAAA', 'AA==', 'A A', 'AA+/']) assert.equal(e2e.base64urlDecode(bad), null, bad);
});
