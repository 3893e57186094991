'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { token, startStandin, request, client } = require('../test-helpers');

const PUSH_ID = /^[-0-9A-Z_a-z]{20}$/;

async function withStandin(options, fn) {
  const s = await startStandin(options);
  try {
    await fn(s);
  } finally {
    await s.close();
  }
}

test('REST basics: GET null, PUT echoes, GET back, DELETE null', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    let r = await c.get('/sessions/u1.json');
    assert.equal(r.status, 200);
    assert.equal(r.text, 'null');
    r = await c.put('/sessions/u1/conv.json', { title: 'hi', n: 2, ok: true });
    assert.equal(r.status, 200);
    assert.deepEqual(r.json, { title: 'hi', n: 2, ok: true });
    assert.match(r.headers['content-type'], /application\/json/);
    r = await c.get('/sessions/u1/conv/title.json');
    assert.deepEqual(r.json, 'hi');
    r = await c.del('/sessions/u1/conv/title.json');
    assert.equal(r.status, 200);
    assert.equal(r.text, 'null');
    r = await c.get('/sessions/u1.json');
    assert.deepEqual(r.json, { conv: { n: 2, ok: true } });
    r = await c.put('/sessions/u1/conv.json', '"text"');
    assert.deepEqual(r.json, 'text');
    r = await c.put('/sessions/u1/conv.json', 12.5);
    assert.deepEqual((await c.get('/sessions/u1/conv.json')).json, 12.5);
  }));

test('PUT replaces the node', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    await c.put('/sessions/u1/a.json', { x: 1, y: 2 });
    await c.put('/sessions/u1/a.json', { z: 3 });
    assert.deepEqual((await c.get('/sessions/u1/a.json')).json, { z: 3 });
  }));

test('writing null or an empty object removes the node; empty parents vanish', () =>
  withStandin({}, async ({ url, standin }) => {
    const c = client(url, 'u1');
    await c.put('/sessions/u1/a/b/c.json', 1);
    let r = await c.put('/sessions/u1/a/b/c.json', null);
    assert.equal(r.status, 200);
    assert.equal(r.text, 'null');
    assert.equal(standin.tree.get([]), null);
    await c.put('/sessions/u1/a/b.json', 1);
    r = await c.put('/sessions/u1/a/b.json', {});
    assert.equal(standin.tree.get([]), null);
  }));

test('POST creates a child under a new push id, in creation order', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    const names = [];
    for (let i = 0; i < 30; i++) {
      const r = await c.post('/sessions/u1/messages.json', { i });
      assert.equal(r.status, 200);
      assert.deepEqual(Object.keys(r.json), ['name']);
      assert.match(r.json.name, PUSH_ID);
      names.push(r.json.name);
    }
    assert.deepEqual([...names].sort(), names);
    const all = (await c.get('/sessions/u1/messages.json')).json;
    assert.deepEqual(Object.keys(all), names);
    names.forEach((n, i) => assert.deepEqual(all[n], { i }));
  }));

test('PATCH writes multi-path children and leaves the others', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    await c.put('/sessions/u1.json', { a: 1, b: { c: 2, d: 3 }, e: 4 });
    const r = await c.patch('/sessions/u1.json', { a: 10, 'b/c': 20, 'x/y/z': true, e: null });
    assert.equal(r.status, 200);
    assert.deepEqual(r.json, { a: 10, 'b/c': 20, 'x/y/z': true, e: null });
    assert.deepEqual((await c.get('/sessions/u1.json')).json, { a: 10, b: { c: 20, d: 3 }, x: { y: { z: true } } });
    // A PATCH body must be an object.
    assert.equal((await c.patch('/sessions/u1.json', [1])).status, 400);
    assert.equal((await c.patch('/sessions/u1.json', 5)).status, 400);
  }));

test('arrays come back as arrays with null gaps', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    let r = await c.put('/sessions/u1/list.json', ['a', 'b', 'c']);
    assert.deepEqual(r.json, ['a', 'b', 'c']);
    await c.del('/sessions/u1/list/1.json');
    assert.deepEqual((await c.get('/sessions/u1/list.json')).json, ['a', null, 'c']);
    await c.put('/sessions/u1/sparse.json', { 0: 'x', 7: 'y' });
    assert.deepEqual((await c.get('/sessions/u1/sparse.json')).json, { 0: 'x', 7: 'y' });
    await c.put('/sessions/u1/sparse/3.json', '"z"');
    await c.put('/sessions/u1/sparse/5.json', '"w"');
    assert.deepEqual((await c.get('/sessions/u1/sparse.json')).json, ['x', null, null, 'z', null, 'w', null, 'y']);
  }));

test('server timestamps anywhere in a written value, and increments', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    const before = Date.now();
    let r = await c.put('/sessions/u1/_heartbeat.json', { '.sv': 'timestamp' });
    const after = Date.now();
    assert.equal(typeof r.json, 'number');
    assert.ok(r.json >= before && r.json <= after);
    r = await c.put('/sessions/u1/m.json', { text: 'x', meta: { at: { '.sv': 'timestamp' }, list: [{ '.sv': 'timestamp' }] } });
    const stored = (await c.get('/sessions/u1/m.json')).json;
    assert.deepEqual(stored, r.json);
    assert.equal(typeof stored.meta.at, 'number');
    assert.equal(stored.meta.list[0], stored.meta.at);
    r = await c.post('/sessions/u1/msgs.json', { at: { '.sv': 'timestamp' } });
    const pushed = (await c.get(`/sessions/u1/msgs/${r.json.name}/at.json`)).json;
    assert.ok(pushed >= before);
    r = await c.patch('/sessions/u1.json', { 'count': { '.sv': { increment: 5 } } });
    assert.deepEqual(r.json, { count: 5 });
    await c.patch('/sessions/u1.json', { 'count': { '.sv': { increment: -2 } } });
    assert.equal((await c.get('/sessions/u1/count.json')).json, 3);
    r = await c.put('/sessions/u1/bad.json', { '.sv': 'unknown' });
    assert.equal(r.status, 400);
    assert.equal(typeof r.json.error, 'string');
    r = await c.put('/sessions/u1/bad.json', { '.sv': { decrement: 1 } });
    assert.equal(r.status, 400);
    assert.equal((await c.get('/sessions/u1/bad.json')).text, 'null');
  }));

test('bad JSON bodies answer 400 with the service text', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    for (const send of [c.put, c.post, c.patch]) {
      const r = await send('/sessions/u1/x.json', '{not json');
      assert.equal(r.status, 400);
      assert.deepEqual(r.json, { error: "Invalid data; couldn't parse JSON object, array, or value." });
    }
    const r = await c.put('/sessions/u1/x.json', '');
    assert.equal(r.status, 400);
  }));

test('bad paths and bad keys answer 400', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    for (const p of ['/sessions/u1/a%2Eb.json', '/sessions/u1/a$b.json', '/sessions/u1/a%5Bb.json', '/sessions/u1/a%5D.json', '/sessions/u1/a%23b.json', '/sessions/u1/a%2Fb.json', '/sessions/u1/a%01.json', '/sessions/u1/a%7F.json']) {
      const r = await c.get(p);
      assert.equal(r.status, 400, p);
      assert.deepEqual(r.json, { error: 'Invalid path: Invalid token in path' }, p);
    }
    for (const body of [{ 'a.b': 1 }, { ok: { 'c#d': 1 } }, { 'x$': 1 }, { '': 1 }]) {
      const r = await c.put('/sessions/u1/k.json', body);
      assert.equal(r.status, 400, JSON.stringify(body));
      assert.match(r.json.error, /Invalid/);
    }
    assert.equal((await c.get('/sessions/u1.json')).text, 'null');
  }));

test('path segments are percent-decoded', () =>
  withStandin({}, async ({ url, standin }) => {
    const c = client(url, 'u 1');
    let r = await c.put('/sessions/u%201/caf%C3%A9.json', 1);
    assert.equal(r.status, 200);
    assert.deepEqual(standin.tree.get([]), { sessions: { 'u 1': { 'café': 1 } } });
    r = await c.get('/sessions/u%201.json');
    assert.deepEqual(r.json, { 'café': 1 });
  }));

test('addresses without .json answer 404 with a JSON error', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    for (const p of ['/sessions/u1', '/', '/sessions/u1.js', '/sessions/u1.json/x']) {
      const r = await c.get(p);
      assert.equal(r.status, 404, p);
      assert.equal(typeof r.json.error, 'string');
    }
  }));

test('print=silent answers 204 with no body; print=pretty indents', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    let r = await c.put('/sessions/u1/a.json?print=silent', { b: 1 });
    assert.equal(r.status, 204);
    assert.equal(r.text, '');
    r = await c.post('/sessions/u1/m.json?print=silent', 1);
    assert.equal(r.status, 204);
    r = await c.get('/sessions/u1/a.json?print=pretty');
    assert.equal(r.text, '{\n  "b": 1\n}');
    r = await c.get('/sessions/u1/a.json?print=loud');
    assert.equal(r.status, 400);
    assert.deepEqual((await c.get('/sessions/u1/a.json')).json, { b: 1 });
  }));

test('shallow=true and orderBy="$key" queries', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    await c.put('/sessions/u1.json', { a: { x: 1 }, b: 2, c: { y: 3 }, d: 4 });
    assert.deepEqual((await c.get('/sessions/u1.json?shallow=true')).json, { a: true, b: 2, c: true, d: 4 });
    const q = (s) => c.get('/sessions/u1.json?' + s);
    assert.deepEqual((await q('orderBy=%22%24key%22&limitToFirst=2')).json, { a: { x: 1 }, b: 2 });
    assert.deepEqual((await q('orderBy=%22%24key%22&limitToLast=1')).json, { d: 4 });
    assert.deepEqual((await q('orderBy=%22%24key%22&startAt=%22b%22&endAt=%22c%22')).json, { b: 2, c: { y: 3 } });
    let r = await q('orderBy=%22title%22');
    assert.equal(r.status, 400);
    assert.match(r.json.error, /^Index not defined/);
    r = await q('limitToFirst=1');
    assert.equal(r.status, 400);
  }));

test('ETag and conditional writes', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    await c.put('/sessions/u1/v.json', 1);
    const r = await c.get('/sessions/u1/v.json', { headers: { 'X-Firebase-ETag': 'true' } });
    const etag = r.headers.etag;
    assert.ok(etag);
    let w = await c.put('/sessions/u1/v.json', 2, { headers: { 'if-match': etag } });
    assert.equal(w.status, 200);
    w = await c.put('/sessions/u1/v.json', 3, { headers: { 'if-match': etag } });
    assert.equal(w.status, 412);
    assert.equal(w.json, 2);
    assert.ok(w.headers.etag);
    assert.equal((await c.get('/sessions/u1/v.json')).json, 2);
  }));

test('ETag: the ETag of a missing node is that of null; PUT returns the new one; DELETE is conditional too', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    const E = { 'X-Firebase-ETag': 'true' };
    const missing = (await c.get('/sessions/u1/v.json', { headers: E })).headers.etag;
    assert.equal((await c.get('/sessions/u1/other.json', { headers: E })).headers.etag, missing);
    // Create only if absent: the ETag of null matches a missing node.
    let w = await c.put('/sessions/u1/v.json', { a: 1 }, { headers: { ...E, 'if-match': missing } });
    assert.equal(w.status, 200);
    const written = w.headers.etag;
    assert.notEqual(written, missing);
    assert.equal((await c.get('/sessions/u1/v.json', { headers: E })).headers.etag, written);
    w = await c.put('/sessions/u1/v.json', { a: 2 }, { headers: { 'if-match': missing } });
    assert.deepEqual([w.status, w.json, w.headers.etag], [412, { a: 1 }, written]);
    // The same value has the same ETag.
    assert.equal((await c.put('/sessions/u1/v.json', { a: 1 }, { headers: E })).headers.etag, written);
    w = await c.del('/sessions/u1/v.json', { headers: { 'if-match': missing } });
    assert.deepEqual([w.status, w.json], [412, { a: 1 }]);
    w = await c.del('/sessions/u1/v.json', { headers: { ...E, 'if-match': written } });
    assert.deepEqual([w.status, w.text, w.headers.etag], [200, 'null', missing]);
    assert.equal((await c.get('/sessions/u1/v.json')).text, 'null');
  }));

// ---- auth and rules -------------------------------------------------------------------------

test('rules: own uid may read and write, another uid, the root and /sessions may not', () =>
  withStandin({}, async ({ url, standin }) => {
    standin.tree.replaceAll({ sessions: { u1: { a: 1 }, u2: { b: 2 } }, other: 1 });
    const c = client(url, 'u1');
    assert.deepEqual((await c.get('/sessions/u1.json')).json, { a: 1 });
    assert.equal((await c.get('/sessions/u1/a.json')).json, 1);
    assert.equal((await c.put('/sessions/u1/deep/er.json', 5)).status, 200);
    const denied = { error: 'Permission denied' };
    for (const [r, what] of [
      [await c.get('/sessions/u2.json'), 'GET other'],
      [await c.get('/sessions/u2/b.json'), 'GET other child'],
      [await c.put('/sessions/u2/x.json', 1), 'PUT other'],
      [await c.post('/sessions/u2.json', 1), 'POST other'],
      [await c.del('/sessions/u2.json'), 'DELETE other'],
      [await c.get('/.json'), 'GET root'],
      [await c.put('/.json', {}), 'PUT root'],
      [await c.get('/sessions.json'), 'GET /sessions'],
      [await c.get('/other.json'), 'GET other path'],
      [await c.patch('/sessions.json', { 'u2/x': 1 }), 'PATCH into other'],
    ]) {
      assert.equal(r.status, 401, what);
      assert.deepEqual(r.json, denied, what);
    }
    // A multi-path update is checked path by path, so one written from above the branch is fine.
    assert.equal((await c.patch('/sessions.json', { 'u1/x': 1 })).status, 200);
    assert.equal((await c.patch('/sessions.json', { 'u1/y': 1, 'u2/y': 1 })).status, 401);
    assert.equal(standin.tree.get(['sessions', 'u1', 'y']), null);
    assert.deepEqual(standin.tree.get(['sessions', 'u2']), { b: 2 });
    assert.equal(standin.tree.get(['other']), 1);
  }));

test('tokens: missing, unparsable and expired tokens answer 401', () =>
  withStandin({}, async ({ url }) => {
    const parse = { error: 'Could not parse auth token.' };
    const at = (q) => request(`${url}/sessions/u1.json${q}`);
    // No token at all is a reader who is not signed in: the rules refuse, at the root too.
    let r = await at('');
    assert.equal(r.status, 401);
    assert.deepEqual(r.json, { error: 'Permission denied' });
    r = await request(`${url}/.json?shallow=true`);
    assert.equal(r.status, 401);
    assert.deepEqual(r.json, { error: 'Permission denied' });
    for (const bad of ['', 'garbage', 'a.b.c', 'e30.e30.', token('u1').slice(0, -1), token('u1') + 'sig', Buffer.from('{"alg":"RS256"}').toString('base64url') + '.' + token('u1').split('.')[1] + '.']) {
      r = await at('?auth=' + encodeURIComponent(bad));
      assert.equal(r.status, 401, bad);
      assert.deepEqual(r.json, parse, bad);
    }
    // A token without user_id/sub, or without exp, cannot be used.
    r = await at('?auth=' + token('', {}));
    assert.deepEqual(r.json, parse);
    r = await at('?auth=' + token('u1', { payload: { exp: undefined } }));
    assert.deepEqual(r.json, parse);
    r = await at('?auth=' + token('u1', { lifetimeS: -1 }));
    assert.equal(r.status, 401);
    assert.deepEqual(r.json, { error: 'Auth token is expired' });
    r = await at('?auth=' + token('u1', { lifetimeS: 0 }));
    assert.deepEqual(r.json, { error: 'Auth token is expired' });
    // sub alone is enough.
    r = await at('?auth=' + token('u1', { payload: { user_id: undefined } }));
    assert.equal(r.status, 200);
    // The token's uid decides, whatever the address says.
    r = await at('?auth=' + token('u2'));
    assert.deepEqual(r.json, { error: 'Permission denied' });
  }));

test('--open disables auth checks', () =>
  withStandin({ open: true }, async ({ url }) => {
    let r = await request(`${url}/anywhere/at/all.json`, { method: 'PUT', body: { a: 1 } });
    assert.equal(r.status, 200);
    r = await request(`${url}/.json`);
    assert.deepEqual(r.json, { anywhere: { at: { all: { a: 1 } } } });
  }));

// ---- test knobs -----------------------------------------------------------------------------

const knob = (url, method, what, body) => request(`${url}/_standin/${what}`, { method, body });

test('/_standin/data reads and replaces the whole tree without auth', () =>
  withStandin({}, async ({ url }) => {
    let r = await knob(url, 'PUT', 'data', { sessions: { u1: { list: ['a', 'b'], t: { '.sv': 'timestamp' } } } });
    assert.equal(r.status, 200);
    r = await knob(url, 'GET', 'data');
    assert.deepEqual(r.json.sessions.u1.list, ['a', 'b']);
    assert.equal(typeof r.json.sessions.u1.t, 'number');
    assert.equal((await client(url, 'u1').get('/sessions/u1/list/1.json')).json, 'b');
    await knob(url, 'PUT', 'data', null);
    assert.equal((await knob(url, 'GET', 'data')).text, 'null');
    r = await knob(url, 'PUT', 'data', '{bad');
    assert.equal(r.status, 400);
    assert.equal((await knob(url, 'GET', 'nothing')).status, 404);
  }));

test('/_standin/requests logs every database request in arrival order', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    const t0 = Date.now();
    await c.put('/sessions/u1/a.json', { x: 1 });
    await c.get('/sessions/u1.json?shallow=true');
    await request(`${url}/sessions/u1.json`, { headers: { Origin: 'http://127.0.0.1:9' } }); // no token, from a page
    await knob(url, 'GET', 'data'); // knobs are not logged
    const log = (await knob(url, 'GET', 'requests')).json;
    assert.equal(log.length, 3);
    assert.deepEqual(log.map((e) => [e.method, e.path]), [
      ['PUT', '/sessions/u1/a.json'],
      ['GET', '/sessions/u1.json'],
      ['GET', '/sessions/u1.json'],
    ]);
    assert.equal(log[0].query.auth, c.token);
    assert.equal(log[0].body, '{"x":1}');
    assert.deepEqual(log[1].query, { shallow: 'true', auth: c.token });
    assert.equal(log[1].body, '');
    assert.deepEqual(log[2].query, {});
    assert.deepEqual(log.map((e) => e.status), [200, 200, 401]);
    assert.deepEqual(log.map((e) => e.origin), ['', '', 'http://127.0.0.1:9']);
    for (const e of log) assert.ok(e.time_ms >= t0 && e.time_ms <= Date.now());
    assert.ok(log[0].time_ms <= log[1].time_ms && log[1].time_ms <= log[2].time_ms);
    await knob(url, 'DELETE', 'requests');
    assert.deepEqual((await knob(url, 'GET', 'requests')).json, []);
  }));

test('faults: status and count, method filter, default body', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    await c.put('/sessions/u1/a.json', 1);
    let r = await knob(url, 'POST', 'faults', { path: '/sessions/u1', method: 'GET', count: 2, status: 503 });
    assert.equal(r.status, 200);
    r = await c.get('/sessions/u1.json');
    assert.equal(r.status, 503);
    assert.equal(typeof r.json.error, 'string');
    // Another method and another path are not affected.
    assert.equal((await c.put('/sessions/u1/b.json', 2)).status, 200);
    assert.equal((await c.get('/sessions/u1/a.json')).status, 200);
    assert.equal((await c.get('/sessions/u1.json')).status, 503);
    assert.equal((await c.get('/sessions/u1.json')).status, 200);
    // Default: one request, status 500, a JSON error; any method.
    await knob(url, 'POST', 'faults', { path: 'sessions/u1/b.json' });
    r = await c.put('/sessions/u1/b.json', 9);
    assert.equal(r.status, 500);
    assert.equal(typeof r.json.error, 'string');
    assert.equal((await c.get('/sessions/u1/b.json')).json, 2); // the faulted write did not happen
    // A raw body.
    await knob(url, 'POST', 'faults', { path: '/sessions/u1', status: 401, body: '{"error":"Auth token is expired"}' });
    r = await c.get('/sessions/u1.json');
    assert.equal(r.status, 401);
    assert.deepEqual(r.json, { error: 'Auth token is expired' });
    // The log marks faulted requests.
    const log = (await knob(url, 'GET', 'requests')).json;
    assert.ok(log.filter((e) => e.fault).length === 4);
  }));

test('faults: a last segment "*" matches any one child, not the node itself nor a grandchild', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    await knob(url, 'POST', 'faults', { path: '/sessions/u1/c/messages/*', method: 'PUT', count: -1, status: 401 });
    for (const [what, path, status] of [
      ['a child', '/sessions/u1/c/messages/k1.json', 401],
      ['another child', '/sessions/u1/c/messages/k2.json', 401],
      ['the node itself', '/sessions/u1/c/messages.json', 200],
      ['a grandchild', '/sessions/u1/c/messages/k1/text.json', 200],
      ['a sibling node\'s child', '/sessions/u1/c/other/k1.json', 200],
    ]) {
      assert.equal((await c.put(path, { v: 1 })).status, status, what);
    }
  }));

test('faults: count -1 lasts until cleared', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    await knob(url, 'POST', 'faults', { path: '/sessions/u1', count: -1, status: 500 });
    for (let i = 0; i < 5; i++) assert.equal((await c.get('/sessions/u1.json')).status, 500);
    assert.equal((await knob(url, 'GET', 'faults')).json.length, 1);
    await knob(url, 'DELETE', 'faults');
    assert.equal((await c.get('/sessions/u1.json')).status, 200);
    assert.equal((await knob(url, 'POST', 'faults', { path: '/x', count: 0 })).status, 400);
    assert.equal((await knob(url, 'POST', 'faults', { count: 1 })).status, 400);
    assert.equal((await knob(url, 'POST', 'faults', { path: '/x', colour: 'red' })).status, 400);
  }));

test('faults: delay_ms delays the answer (alone: a slow normal answer)', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    await c.put('/sessions/u1/a.json', 1);
    await knob(url, 'POST', 'faults', { path: '/sessions/u1/a', delay_ms: 300 });
    let t = Date.now();
    let r = await c.get('/sessions/u1/a.json');
    assert.ok(Date.now() - t >= 290, `took ${Date.now() - t} ms`);
    assert.equal(r.status, 200);
    assert.equal(r.json, 1);
    await knob(url, 'POST', 'faults', { path: '/sessions/u1/a', delay_ms: 200, status: 503 });
    t = Date.now();
    r = await c.get('/sessions/u1/a.json');
    assert.ok(Date.now() - t >= 190);
    assert.equal(r.status, 503);
    t = Date.now();
    await c.get('/sessions/u1/a.json');
    assert.ok(Date.now() - t < 150);
  }));

test('faults: cut sends the head and part of the body, then drops the connection', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    await c.put('/sessions/u1.json', { text: 'x'.repeat(1000) });
    await knob(url, 'POST', 'faults', { path: '/sessions/u1', cut: true });
    // Watch what arrives: a 200 head, then part of the body, then the end of the connection.
    const got = await new Promise((resolve) => {
      const req = http.get(`${url}/sessions/u1.json?auth=${c.token}`, { agent: false }, (res) => {
        let n = 0;
        res.on('data', (d) => (n += d.length));
        res.on('aborted', () => resolve({ status: res.statusCode, n, length: Number(res.headers['content-length']), aborted: true }));
        res.on('error', () => resolve({ status: res.statusCode, n, length: Number(res.headers['content-length']), aborted: true }));
        res.on('end', () => resolve({ status: res.statusCode, n, aborted: false }));
      });
      req.on('error', (e) => resolve({ error: e }));
    });
    assert.equal(got.status, 200);
    assert.equal(got.aborted, true);
    assert.ok(got.n > 0 && got.n < got.length, JSON.stringify(got));
    // The fault was used up; the next read is whole.
    assert.equal((await c.get('/sessions/u1.json')).json.text.length, 1000);
  }));

test('faults: truncate answers 200 with a body cut short', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    await c.put('/sessions/u1.json', { a: [1, 2, 3], b: 'text' });
    await knob(url, 'POST', 'faults', { path: '/sessions/u1', truncate: true });
    const r = await c.get('/sessions/u1.json');
    assert.equal(r.status, 200);
    assert.equal(r.json, undefined);
    assert.ok(r.text.length > 0);
    assert.ok('{"a":[1,2,3],"b":"text"}'.startsWith(r.text));
    assert.equal(Number(r.headers['content-length']), Buffer.byteLength(r.text));
  }));

test('POST /_standin/reset empties data, faults and the log', () =>
  withStandin({}, async ({ url }) => {
    await knob(url, 'PUT', 'data', { a: 1 });
    await knob(url, 'POST', 'faults', { path: '/a', count: -1 });
    await request(`${url}/a.json`);
    await knob(url, 'POST', 'reset');
    assert.equal((await knob(url, 'GET', 'data')).text, 'null');
    assert.deepEqual((await knob(url, 'GET', 'faults')).json, []);
    assert.deepEqual((await knob(url, 'GET', 'requests')).json, []);
  }));

test('keep-alive: one connection serves many requests', () =>
  withStandin({}, async ({ url }) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    try {
      const c = client(url, 'u1');
      for (let i = 0; i < 5; i++) {
        const r = await request(`${url}/sessions/u1/n.json?auth=${c.token}`, { method: 'PUT', body: i, agent });
        assert.equal(r.status, 200);
        assert.notEqual(r.headers.connection, 'close');
      }
      const log = (await knob(url, 'GET', 'requests')).json;
      assert.equal(new Set(log.map((e) => e.conn)).size, 1);
    } finally {
      agent.destroy();
    }
  }));

test('CORS: answers carry Access-Control-Allow-Origin and preflights succeed', () =>
  withStandin({}, async ({ url }) => {
    let r = await request(`${url}/sessions/u1.json`, { method: 'OPTIONS' });
    assert.equal(r.status, 200);
    assert.equal(r.headers['access-control-allow-origin'], '*');
    assert.match(r.headers['access-control-allow-methods'], /PATCH/);
    r = await request(`${url}/sessions/u1.json`);
    assert.equal(r.headers['access-control-allow-origin'], '*');
  }));
