'use strict';
// The project's database.rules.json, enforced by the stand-in and judged case by case over HTTP.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startStandin, request, client, openStream } = require('../test-helpers');
const { Standin } = require('../server');
const { Rules, parseRules, DEFAULT_RULES_FILE } = require('../rules');

const SERVER = path.join(__dirname, '..', 'server.js');
const KEY_ID = 'Kk0_-abcdefghijklmnopq'; // 22 characters of the URL-safe alphabet
const OFFER = 'Oo0_-abcdefghijklmnopq';
const WRAPPED = 'W'.repeat(40) + 'w0_-'.repeat(10); // 80
const HOUR = 3600 * 1000;

// What every row starts from: both users' branches with a conversation (a prompt's attachment in
// it), an encryption record and a pairing offer.
function seed() {
  const now = Date.now();
  const branch = () => ({
    conv: {
      title: 'hello', messages: { m1: { role: 'user', text: 'hi' } },
      attachments: { '-Nprompt_1': { a0: { meta: 'e2e1.meta', chunks: { c000: 'e2e1.AAAA' } } } },
    },
    _encryption: { keyId: KEY_ID, since: now - HOUR },
    _pairing: { [OFFER]: { wrapped: WRAPPED, keyId: KEY_ID, expires: now + 10 * 60 * 1000 } },
  });
  return { sessions: { u1: branch(), u2: branch() } };
}

const encryption = (fields = {}) => (now) => ({ keyId: KEY_ID, since: now - 1000, ...fields });
const offer = (fields = {}) => (now) => ({ wrapped: WRAPPED, keyId: KEY_ID, expires: now + 10 * 60 * 1000, ...fields });
const without = (make, field) => (now) => {
  const v = make(now);
  delete v[field];
  return v;
};
const at = (offsetMs) => (now) => now + offsetMs;
const TAKEN = 'T'.repeat(30) + 't0_-'.repeat(3) + 'x'; // 43
const VAPID_PUBLIC = 'B' + 'p0_-'.repeat(21) + 'pq'; // 87: a 65-byte point starting 0x04
const vapid = (fields = {}) => ({ publicKey: VAPID_PUBLIC, privateKey: 'k'.repeat(43), ...fields });
const device = (fields = {}) => (now) => ({
  name: 'Phone', needsMe: true, answers: true, failures: false,
  subscription: '{"endpoint":"https://push.example/x","p256dh":"p","auth":"a"}', updated: now - 1000, ...fields,
});
const SEALED_CHUNK = 'e2e1.' + 'x'.repeat(349600); // 256 KiB sealed, with room to spare
const attachment = (fields = {}) => ({ meta: 'e2e1.meta', thumb: 'e2e1.thumb', chunks: { c000: SEALED_CHUNK, c001: 'AAAA' }, ...fields });
const A = '/sessions/u1/conv/attachments/-Nprompt_1';
const sessionRequest = (fields = {}) => (now) => ({ computer: 'c0ffee', kind: 'list', requested: now - 1000, ...fields });
const diffRequest = (fields = {}) => (now) => ({ computer: 'c0ffee', kind: 'diff', conversation: 'conv', message: 'a1',
  file: 'e2e1.file', requested: now - 1000, ...fields });
const answer = (fields = {}) => ({ role: 'assistant', text: 'Done.', status: 'done', prompt: 'm1', ...fields });

// [rule exercised, who, what, where, value (or a function of the time), allowed]
// who: 'owner' (u1), 'other' (u2 reading or writing u1's branch), 'out' (signed out).
// what: read, write (PUT), post, update (PATCH: value is the body), delete, stream.
const CASES = [
  // sessions/$uid .read
  ['.read', 'owner', 'read', '/sessions/u1', undefined, true],
  ['.read', 'owner', 'read', '/sessions/u1/conv/messages', undefined, true],
  ['.read', 'owner', 'read', '/sessions/u1/_pairing', undefined, true],
  ['.read', 'other', 'read', '/sessions/u1', undefined, false],
  ['.read', 'other', 'read', '/sessions/u1/_encryption', undefined, false],
  ['.read', 'out', 'read', '/sessions/u1', undefined, false],
  ['.read', 'owner', 'read', '/', undefined, false],
  ['.read', 'owner', 'read', '/sessions', undefined, false],
  ['.read', 'owner', 'stream', '/sessions/u1', undefined, true],
  ['.read', 'owner', 'stream', '/sessions/u1/conv', undefined, true],
  ['.read', 'other', 'stream', '/sessions/u1', undefined, false],
  ['.read', 'out', 'stream', '/sessions/u1', undefined, false],
  ['.read', 'owner', 'stream', '/', undefined, false],
  ['.read', 'owner', 'stream', '/sessions/u2', undefined, false],
  // sessions/$uid .write; a new child under the branch needs no rule of its own
  ['.write', 'owner', 'write', '/sessions/u1/conv/title', 'renamed', true],
  ['.write', 'owner', 'write', '/sessions/u1/anything/new', { a: 1 }, true],
  ['.write', 'owner', 'post', '/sessions/u1/conv/messages', { role: 'user', text: 'more' }, true],
  ['.write', 'owner', 'delete', '/sessions/u1/conv', undefined, true],
  ['.write', 'owner', 'delete', '/sessions/u1', undefined, true],
  ['.write', 'owner', 'update', '/sessions/u1', { 'conv/title': 'x', 'other/y': 2 }, true],
  ['.write', 'owner', 'update', '/', { 'sessions/u1/conv/title': 'x' }, true],
  ['.write', 'other', 'write', '/sessions/u1/conv/title', 'stolen', false],
  ['.write', 'other', 'post', '/sessions/u1/conv/messages', { role: 'user', text: 'x' }, false],
  ['.write', 'other', 'delete', '/sessions/u1/conv', undefined, false],
  ['.write', 'other', 'update', '/sessions/u1', { 'conv/title': 'x' }, false],
  ['.write', 'out', 'write', '/sessions/u1/conv/title', 'x', false],
  ['.write', 'out', 'delete', '/sessions/u1', undefined, false],
  ['.write', 'owner', 'write', '/', { sessions: { u1: { a: 1 } } }, false],
  ['.write', 'owner', 'write', '/sessions', { u1: { a: 1 } }, false],
  ['.write', 'owner', 'delete', '/sessions/u2/conv', undefined, false],
  ['.write', 'owner', 'update', '/', { 'sessions/u1/a': 1, 'sessions/u2/a': 1 }, false],
  // _encryption: both fields, nothing else
  ['_encryption .validate', 'owner', 'write', '/sessions/u1/_encryption', encryption(), true],
  ['_encryption .validate', 'owner', 'write', '/sessions/u1/_encryption', without(encryption(), 'since'), false],
  ['_encryption .validate', 'owner', 'write', '/sessions/u1/_encryption', without(encryption(), 'keyId'), false],
  ['_encryption .validate', 'owner', 'update', '/sessions/u1/_encryption', { keyId: 'Zz0_-abcdefghijklmnopq' }, true],
  ['_encryption .validate', 'owner', 'delete', '/sessions/u1/_encryption/since', undefined, false],
  ['_encryption .validate', 'owner', 'delete', '/sessions/u1/_encryption', undefined, true],
  ['_encryption .validate', 'other', 'write', '/sessions/u1/_encryption', encryption(), false],
  ['_encryption/keyId', 'owner', 'write', '/sessions/u1/_encryption', encryption({ keyId: KEY_ID.slice(1) }), false],
  ['_encryption/keyId', 'owner', 'write', '/sessions/u1/_encryption', encryption({ keyId: KEY_ID + 'x' }), false],
  ['_encryption/keyId', 'owner', 'write', '/sessions/u1/_encryption', encryption({ keyId: 'Kk0+/abcdefghijklmnopq' }), false],
  ['_encryption/keyId', 'owner', 'write', '/sessions/u1/_encryption', encryption({ keyId: 1234567890123456789012 }), false],
  ['_encryption/since', 'owner', 'write', '/sessions/u1/_encryption', encryption({ since: { '.sv': 'timestamp' } }), true],
  ['_encryption/since', 'owner', 'write', '/sessions/u1/_encryption/since', at(-24 * HOUR), true],
  ['_encryption/since', 'owner', 'write', '/sessions/u1/_encryption/since', at(60 * 1000), false],
  ['_encryption/since', 'owner', 'write', '/sessions/u1/_encryption/since', String(Date.now()), false],
  ['_encryption/$other', 'owner', 'write', '/sessions/u1/_encryption', encryption({ extra: 1 }), false],
  ['_encryption/$other', 'owner', 'write', '/sessions/u1/_encryption/extra', true, false],
  // _pairing/$offerId: the three fields, the offer's own key, nothing else
  ['_pairing/$offerId .validate', 'owner', 'write', `/sessions/u1/_pairing/${OFFER}`, offer(), true],
  ['_pairing/$offerId .validate', 'owner', 'write', `/sessions/u1/_pairing/${OFFER}`, without(offer(), 'wrapped'), false],
  ['_pairing/$offerId .validate', 'owner', 'write', `/sessions/u1/_pairing/${OFFER}`, without(offer(), 'expires'), false],
  ['_pairing/$offerId .validate', 'owner', 'write', `/sessions/u1/_pairing/${OFFER.slice(1)}`, offer(), false],
  ['_pairing/$offerId .validate', 'owner', 'write', '/sessions/u1/_pairing/Oo0~-abcdefghijklmnopq', offer(), false],
  ['_pairing/$offerId .validate', 'owner', 'delete', `/sessions/u1/_pairing/${OFFER}`, undefined, true],
  ['_pairing/$offerId .validate', 'other', 'write', `/sessions/u1/_pairing/${OFFER}`, offer(), false],
  ['_pairing/$offerId .validate', 'out', 'delete', `/sessions/u1/_pairing/${OFFER}`, undefined, false],
  ['_pairing/wrapped', 'owner', 'write', `/sessions/u1/_pairing/${OFFER}`, offer({ wrapped: WRAPPED.slice(2) }), false],
  ['_pairing/wrapped', 'owner', 'write', `/sessions/u1/_pairing/${OFFER}`, offer({ wrapped: WRAPPED.slice(1) + '=' }), false],
  ['_pairing/wrapped', 'owner', 'write', `/sessions/u1/_pairing/${OFFER}`, offer({ wrapped: 42 }), false],
  ['_pairing/keyId', 'owner', 'write', `/sessions/u1/_pairing/${OFFER}`, offer({ keyId: KEY_ID.slice(2) }), false],
  ['_pairing/keyId', 'owner', 'write', `/sessions/u1/_pairing/${OFFER}`, offer({ keyId: true }), false],
  ['_pairing/expires', 'owner', 'write', `/sessions/u1/_pairing/${OFFER}/expires`, at(-1000), false],
  ['_pairing/expires', 'owner', 'write', `/sessions/u1/_pairing/${OFFER}/expires`, at(2 * HOUR), false],
  ['_pairing/expires', 'owner', 'write', `/sessions/u1/_pairing/${OFFER}/expires`, at(HOUR - 60 * 1000), true],
  ['_pairing/expires', 'owner', 'write', `/sessions/u1/_pairing/${OFFER}/expires`, 'soon', false],
  ['_pairing/$other', 'owner', 'write', `/sessions/u1/_pairing/${OFFER}`, offer({ note: 'x' }), false],
  ['_pairing/$other', 'owner', 'update', `/sessions/u1/_pairing/${OFFER}`, { note: 'x' }, false],
  ['_pairing/taken', 'owner', 'write', `/sessions/u1/_pairing/${OFFER}/taken`, TAKEN, true],
  ['_pairing/taken', 'owner', 'write', `/sessions/u1/_pairing/${OFFER}/taken`, TAKEN.slice(1), false],
  ['_pairing/taken', 'owner', 'write', `/sessions/u1/_pairing/${OFFER}/taken`, TAKEN.slice(1) + '=', false],
  // _vapid: the account's one push key, both halves, nothing else
  ['_vapid .validate', 'owner', 'write', '/sessions/u1/_vapid', vapid(), true],
  ['_vapid .validate', 'owner', 'write', '/sessions/u1/_vapid', { publicKey: VAPID_PUBLIC }, false],
  ['_vapid .validate', 'other', 'write', '/sessions/u1/_vapid', vapid(), false],
  ['_vapid/publicKey', 'owner', 'write', '/sessions/u1/_vapid', vapid({ publicKey: VAPID_PUBLIC.slice(1) }), false],
  ['_vapid/publicKey', 'owner', 'write', '/sessions/u1/_vapid', vapid({ publicKey: 'A' + VAPID_PUBLIC.slice(1) }), false],
  ['_vapid/privateKey', 'owner', 'write', '/sessions/u1/_vapid', vapid({ privateKey: 'e2e1.' + 'k'.repeat(80) }), true],
  ['_vapid/privateKey', 'owner', 'write', '/sessions/u1/_vapid', vapid({ privateKey: 'short' }), false],
  ['_vapid/privateKey', 'owner', 'write', '/sessions/u1/_vapid', vapid({ privateKey: 7 }), false],
  ['_vapid/$other', 'owner', 'write', '/sessions/u1/_vapid', vapid({ extra: 'x' }), false],
  // _devices/$deviceId: a subscription, the choices as booleans, nothing else
  ['_devices/$deviceId .validate', 'owner', 'write', '/sessions/u1/_devices/dev_1-A', device(), true],
  ['_devices/$deviceId .validate', 'owner', 'write', '/sessions/u1/_devices/dev_1-A', without(device(), 'subscription'), false],
  ['_devices/$deviceId .validate', 'owner', 'write', '/sessions/u1/_devices/dev~1', device(), false],
  ['_devices/$deviceId .validate', 'other', 'write', '/sessions/u1/_devices/dev_1-A', device(), false],
  ['_devices/name', 'owner', 'write', '/sessions/u1/_devices/d1', device({ name: 'n'.repeat(501) }), false],
  ['_devices/subscription', 'owner', 'write', '/sessions/u1/_devices/d1', device({ subscription: { endpoint: 'x' } }), false],
  ['_devices/needsMe', 'owner', 'write', '/sessions/u1/_devices/d1', device({ needsMe: 'yes' }), false],
  ['_devices/answers', 'owner', 'write', '/sessions/u1/_devices/d1', device({ answers: 1 }), false],
  ['_devices/failures', 'owner', 'write', '/sessions/u1/_devices/d1', device({ failures: null, answers: 'no' }), false],
  ['_devices/updated', 'owner', 'write', '/sessions/u1/_devices/d1', device({ updated: { '.sv': 'timestamp' } }), true],
  ['_devices/updated', 'owner', 'write', '/sessions/u1/_devices/d1', (now) => device({ updated: now + HOUR })(now), false],
  ['_devices/$other', 'owner', 'write', '/sessions/u1/_devices/d1', device({ endpoint: 'https://push.example/x' }), false],
  // _sessionRequests/$requestId: the computer asked and what; the computer's answer inside
  ['_sessionRequests .validate', 'owner', 'write', '/sessions/u1/_sessionRequests/r1', sessionRequest(), true],
  ['_sessionRequests .validate', 'owner', 'write', '/sessions/u1/_sessionRequests/r1', without(sessionRequest(), 'kind'), false],
  ['_sessionRequests .validate', 'owner', 'write', '/sessions/u1/_sessionRequests/r1', without(sessionRequest(), 'computer'), false],
  ['_sessionRequests .validate', 'owner', 'write', '/sessions/u1/_sessionRequests/r9/answer', { answered: true }, false],
  ['_sessionRequests/computer', 'owner', 'write', '/sessions/u1/_sessionRequests/r1', sessionRequest({ computer: 5 }), false],
  ['_sessionRequests/kind', 'owner', 'write', '/sessions/u1/_sessionRequests/r1', sessionRequest({ kind: 'k'.repeat(33) }), false],
  ['_sessionRequests/before', 'owner', 'write', '/sessions/u1/_sessionRequests/r1', sessionRequest({ kind: 'history', before: 'x' }), false],
  ['_sessionRequests/requested', 'owner', 'write', '/sessions/u1/_sessionRequests/r1', sessionRequest({ requested: { '.sv': 'timestamp' } }), true],
  ['_sessionRequests/requested', 'owner', 'write', '/sessions/u1/_sessionRequests/r1', (now) => sessionRequest({ requested: now + HOUR })(now), false],
  // A diff of a run: which answer, which file (sealed), and the computer's unified text inside
  ['_sessionRequests/conversation', 'owner', 'write', '/sessions/u1/_sessionRequests/r1', diffRequest(), true],
  ['_sessionRequests/conversation', 'owner', 'write', '/sessions/u1/_sessionRequests/r1', diffRequest({ conversation: 3 }), false],
  ['_sessionRequests/message', 'owner', 'write', '/sessions/u1/_sessionRequests/r1', diffRequest({ message: '' }), false],
  ['_sessionRequests/file', 'owner', 'write', '/sessions/u1/_sessionRequests/r1', diffRequest({ file: 'e2e1.' + 'f'.repeat(16379) }), true],
  ['_sessionRequests/file', 'owner', 'write', '/sessions/u1/_sessionRequests/r1', diffRequest({ file: 'f'.repeat(16385) }), false],
  ['_sessionRequests/answer/diff', 'owner', 'write', '/sessions/u1/_sessionRequests/r1',
    diffRequest({ answer: { diff: 'e2e1.' + 'd'.repeat(2000000), cut: true, answered: 1 } }), true],
  ['_sessionRequests/answer/diff', 'owner', 'write', '/sessions/u1/_sessionRequests/r1', diffRequest({ answer: { diff: 7 } }), false],
  ['_sessionRequests/answer/cut', 'owner', 'write', '/sessions/u1/_sessionRequests/r1', diffRequest({ answer: { diff: '', cut: 'yes' } }), false],
  // An answer's changes: one text (sealed with encryption on), bounded
  ['$conversation/messages/$message/changes', 'owner', 'write', '/sessions/u1/conv/messages/a1', answer({ changes: 'e2e1.' + 'c'.repeat(999995) }), true],
  ['$conversation/messages/$message/changes', 'owner', 'write', '/sessions/u1/conv/messages/a1', answer({ changes: 'c'.repeat(1000001) }), false],
  ['$conversation/messages/$message/changes', 'owner', 'write', '/sessions/u1/conv/messages/a1', answer({ changes: { files: ['a'] } }), false],
  ['$conversation/messages/$message/changes', 'owner', 'write', '/sessions/u1/conv/messages/a1', answer(), true],
  ['$conversation/messages/$message/changes', 'other', 'write', '/sessions/u1/conv/messages/a1', answer({ changes: '{}' }), false],
  // $conversation/attachments/$message/$attachment: a0..a9 of a prompt, bounded texts, owner only
  ['attachments/$attachment', 'owner', 'write', `${A}/a0`, attachment(), true],
  ['attachments/$attachment', 'owner', 'write', `${A}/a9`, attachment({ thumb: undefined }), true],
  ['attachments/$attachment', 'owner', 'update', A, { 'a0/chunks': null, 'a1/chunks': null }, true],
  ['attachments/$attachment', 'owner', 'delete', '/sessions/u1/conv/attachments', undefined, true],
  ['attachments/$attachment', 'other', 'write', `${A}/a0`, attachment(), false],
  ['attachments/$attachment', 'out', 'read', `${A}/a0`, undefined, false],
  ['attachments/$attachment', 'owner', 'write', `${A}/0`, attachment(), false],
  ['attachments/$attachment', 'owner', 'write', `${A}/a10`, attachment(), false],
  ['attachments/$message', 'owner', 'write', '/sessions/u1/conv/attachments/bad~key/a0', attachment(), false],
  ['attachments/$message', 'owner', 'write', `/sessions/u1/conv/attachments/${'k'.repeat(65)}/a0`, attachment(), false],
  ['attachments/meta', 'owner', 'write', `${A}/a0`, attachment({ meta: 'm'.repeat(4001) }), false],
  ['attachments/meta', 'owner', 'write', `${A}/a0`, attachment({ meta: { name: 'x' } }), false],
  ['attachments/thumb', 'owner', 'write', `${A}/a0`, attachment({ thumb: 't'.repeat(33001) }), false],
  ['attachments/chunks/$chunk', 'owner', 'write', `${A}/a0/chunks/c031`, 'e2e1.AAAA', true],
  ['attachments/chunks/$chunk', 'owner', 'write', `${A}/a0/chunks/c000`, 'x'.repeat(360001), false],
  ['attachments/chunks/$chunk', 'owner', 'write', `${A}/a0/chunks/0`, 'AAAA', false],
  ['attachments/chunks/$chunk', 'owner', 'write', `${A}/a0/chunks/c1`, 'AAAA', false],
  ['attachments/chunks/$chunk', 'owner', 'write', `${A}/a0/chunks/c000`, 7, false],
  ['attachments/$other', 'owner', 'write', `${A}/a0`, attachment({ path: '/etc/passwd' }), false],
  // _computers/$computerId/features: booleans only
  ['_computers/features', 'owner', 'write', '/sessions/u1/_computers/c0ffee', { status: 'idle', features: { attachments: true, changes: true } }, true],
  ['_computers/features', 'owner', 'write', '/sessions/u1/_computers/c0ffee/features/attachments', 'yes', false],
  ['_computers/features', 'owner', 'update', '/sessions/u1', { '_computers/c0ffee/features/changes': 1 }, false],
];

const UIDS = { owner: 'u1', other: 'u2', out: undefined };

async function act(url, who, what, where, value) {
  const c = client(url, UIDS[who]);
  const p = where === '/' ? '/.json' : `${where}.json`;
  // As JSON text: the helper sends a string body as it is.
  const v = JSON.stringify(typeof value === 'function' ? value(Date.now()) : value);
  switch (what) {
    case 'read':
      return c.get(p);
    case 'write':
      return c.put(p, v);
    case 'post':
      return c.post(p, v);
    case 'update':
      return c.patch(p, v);
    case 'delete':
      return c.del(p);
    case 'stream': {
      const s = await openStream(url + p + (c.token ? `?auth=${encodeURIComponent(c.token)}` : ''));
      s.close();
      return { status: s.status, json: s.status === 200 ? undefined : JSON.parse(s.text) };
    }
    default:
      throw new Error(what);
  }
}

async function data(url) {
  return (await request(`${url}/_standin/data`)).json;
}

test('the rules decide each case: who x what x where x value', async () => {
  const s = await startStandin();
  try {
    for (const [rule, who, what, where, value, allowed] of CASES) {
      const label = `${rule}: ${who} ${what} ${where} ${JSON.stringify(typeof value === 'function' ? value(0) : value)}`;
      await request(`${s.url}/_standin/data`, { method: 'PUT', body: seed() });
      const before = await data(s.url);
      const r = await act(s.url, who, what, where, value);
      if (allowed) {
        assert.equal(r.status, 200, `${label} should be allowed: ${JSON.stringify(r.json)}`);
        if (!['read', 'stream'].includes(what)) assert.notDeepEqual(await data(s.url), before, `${label}: nothing was written`);
      } else {
        assert.equal(r.status, 401, `${label} should be refused (got ${r.status})`);
        assert.deepEqual(r.json, { error: 'Permission denied' }, label);
        assert.deepEqual(await data(s.url), before, `${label}: a refused request changed the data`);
      }
    }
  } finally {
    await s.close();
  }
});

test('a multi-path update with one refused path writes nothing and tells no stream', async () => {
  const s = await startStandin();
  try {
    await request(`${s.url}/_standin/data`, { method: 'PUT', body: seed() });
    const owner = client(s.url, 'u1');
    const stream = await openStream(`${s.url}/sessions/u1.json?auth=${encodeURIComponent(owner.token)}`);
    assert.equal((await stream.nextChange()).event, 'put');
    const before = await data(s.url);
    for (const body of [
      { 'conv/title': 'new', '_encryption/extra': 1 },
      { 'conv/title': 'new', [`_pairing/${OFFER}/expires`]: Date.now() - 1 },
    ]) {
      const r = await owner.patch('/sessions/u1.json', body);
      assert.equal(r.status, 401, JSON.stringify(body));
      assert.deepEqual(await data(s.url), before);
    }
    const across = await owner.patch('/.json', { 'sessions/u1/conv/title': 'new', 'sessions/u2/conv/title': 'new' });
    assert.equal(across.status, 401);
    assert.deepEqual(await data(s.url), before);
    // The next event the stream tells is the allowed write that follows, not a refused one.
    assert.equal((await owner.put('/sessions/u1/marker.json', 1)).status, 200);
    assert.deepEqual(await stream.nextChange(), { event: 'put', data: { path: '/marker', data: 1 } });
    stream.close();
  } finally {
    await s.close();
  }
});

test('a stream that the rules no longer allow ends with cancel', async () => {
  // Rules that read the data: the owner may read the branch until it holds "locked".
  const def = {
    rules: { sessions: { $uid: { '.read': "auth.uid === $uid && !data.child('locked').exists()", '.write': 'auth.uid === $uid' } } },
  };
  const s = await startStandin({ rules: new Rules(parseRules('inline', JSON.stringify(def))) });
  try {
    const owner = client(s.url, 'u1');
    const stream = await openStream(`${s.url}/sessions/u1.json?auth=${encodeURIComponent(owner.token)}`);
    assert.equal(stream.status, 200);
    assert.equal((await owner.get('/sessions/u1.json')).status, 200);
    assert.equal((await owner.put('/sessions/u1/locked.json', true)).status, 200);
    assert.equal((await owner.get('/sessions/u1.json')).status, 401);
    const events = [];
    for (;;) {
      const ev = await stream.nextChange(10000);
      events.push(ev.event);
      if (ev.event === 'cancel') {
        assert.equal(ev.data, 'Permission denied');
        break;
      }
    }
    assert.equal(await stream.ended, 'end');
    assert.deepEqual(events, ['put', 'put', 'cancel']);
  } finally {
    await s.close();
  }
});

// The stand-in as a program, with a rules file of the test's own.
function startProgram(args) {
  const child = spawn(process.execPath, [SERVER, '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const ready = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening on (\S+)\n/);
      if (m) resolve(m[1]);
    });
    exited.then((code) => reject(new Error(`exited ${code}: ${err}`)));
  });
  ready.catch(() => {});
  return { child, ready, exited, errors: () => err };
}

function tempFile(name, text) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-rules-'));
  const file = path.join(dir, name);
  fs.writeFileSync(file, text);
  return file;
}

test('--rules FILE is what decides: a copy that refuses one child of the branch', async () => {
  const def = JSON.parse(fs.readFileSync(DEFAULT_RULES_FILE, 'utf8'));
  def.rules.sessions.$uid.conv = { '.validate': false };
  const file = tempFile('refuse-conv.json', JSON.stringify(def));
  const p = startProgram(['--rules', file]);
  const url = await p.ready;
  try {
    const owner = client(url, 'u1');
    assert.equal((await owner.put('/sessions/u1/conv/title.json', '"x"')).status, 401);
    assert.equal((await owner.put('/sessions/u1/conv.json', { title: 'x' })).status, 401);
    assert.equal((await owner.patch('/sessions/u1.json', { 'conv/title': 'x', notes: 1 })).status, 401);
    assert.equal((await owner.put('/sessions/u1/other.json', { title: 'x' })).status, 200);
    assert.equal((await owner.put('/sessions/u1/_encryption.json', encryption()(Date.now()))).status, 200);
    assert.equal((await owner.get('/sessions/u1.json')).status, 200);
    assert.equal((await client(url, 'u2').get('/sessions/u1.json')).status, 401);
    assert.deepEqual(Object.keys((await request(`${url}/_standin/data`)).json.sessions.u1).sort(), ['_encryption', 'other']);
  } finally {
    p.child.kill('SIGTERM');
    await p.exited;
  }
});

test('a rules file that cannot be used stops the start with exit 2, naming the file and the problem', async () => {
  const cases = [
    ['missing.json', null, /cannot be read/],
    ['not-json.json', '{"rules": {', /not JSON/],
    ['no-rules.json', '{"other": {}}', /not valid rules/],
    ['bad-expression.json', '{"rules": {".read": "auth.uid ==="}}', /not valid rules/],
    ['bad-kind.json', '{"rules": {".read": 12}}', /not valid rules/],
    ['node-twice.json', '{"rules": {"a": {".read": true}, "b": [{"a": 1}, {"a": 2}], "c\\"": {}, "a": {".write": true}}}',
      /rules\/a is written twice/],
  ];
  for (const [name, text, problem] of cases) {
    const file = text === null ? path.join(os.tmpdir(), `standin-rules-none-${process.pid}`, name) : tempFile(name, text);
    const p = startProgram(['--rules', file]);
    assert.equal(await p.exited, 2, name);
    assert.ok(p.errors().includes(file), `${name}: ${p.errors()}`);
    assert.match(p.errors(), problem, name);
  }
  const both = startProgram(['--open', '--rules', DEFAULT_RULES_FILE]);
  assert.equal(await both.exited, 2);
});

test('the repository rules are the default, and --open judges nothing', async () => {
  const judged = new Standin();
  assert.ok(judged.rules instanceof Rules);
  const p = startProgram(['--open']);
  const url = await p.ready;
  try {
    assert.equal((await request(`${url}/.json`, { method: 'PUT', body: { _encryption: { any: 1 } } })).status, 200);
    assert.equal((await request(`${url}/.json`)).status, 200);
  } finally {
    p.child.kill('SIGTERM');
    await p.exited;
  }
});

test('the deny knob shuts a uid out whatever the rules allow, and lets it back in', async () => {
  const s = await startStandin();
  try {
    const owner = client(s.url, 'u1');
    assert.equal((await owner.put('/sessions/u1/a.json', 1)).status, 200);
    await request(`${s.url}/_standin/rules/deny`, { method: 'PUT', body: { uids: ['u1'] } });
    assert.equal((await owner.get('/sessions/u1.json')).status, 401);
    assert.equal((await owner.put('/sessions/u1/a.json', 2)).status, 401);
    await request(`${s.url}/_standin/rules/deny`, { method: 'DELETE' });
    assert.equal((await owner.put('/sessions/u1/a.json', 3)).status, 200);
    assert.equal((await owner.get('/sessions/u1/a.json')).json, 3);
  } finally {
    await s.close();
  }
});
