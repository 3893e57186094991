'use strict';
// Event streams (GET with Accept: text/event-stream) and the knobs that act on them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { token, startStandin, request, client, openStream, waitFor } = require('../test-helpers');

async function withStandin(options, fn) {
  const s = await startStandin(options);
  try {
    await fn(s);
  } finally {
    await s.close();
  }
}

function knob(url, method, what, body) {
  return request(`${url}/_standin/${what}`, { method, body });
}

const streamUrl = (url, path, tok) => `${url}${path}.json?auth=${encodeURIComponent(tok)}`;

test('a stream starts with the whole node in the exact wire form', () =>
  withStandin({}, async ({ url, standin }) => {
    standin.tree.replaceAll({ sessions: { u1: { c1: { a: 1, list: ['x', 'y'] } } } });
    const tok = token('u1');
    const s = await openStream(streamUrl(url, '/sessions/u1/c1', tok));
    try {
      assert.equal(s.status, 200);
      assert.match(s.headers['content-type'], /^text\/event-stream/);
      assert.equal(s.headers['access-control-allow-origin'], '*');
      assert.deepEqual(await s.next(), { event: 'put', data: { path: '/', data: { a: 1, list: ['x', 'y'] } } });
      assert.equal(s.raw, 'event: put\ndata: {"path":"/","data":{"a":1,"list":["x","y"]}}\n\n');
    } finally {
      s.close();
    }
    const empty = await openStream(streamUrl(url, '/sessions/u1/none', tok));
    try {
      assert.deepEqual(await empty.next(), { event: 'put', data: { path: '/', data: null } });
      assert.equal(empty.raw, 'event: put\ndata: {"path":"/","data":null}\n\n');
    } finally {
      empty.close();
    }
  }));

test('writes at, below, above and beside the listened node send the service\'s events', () =>
  withStandin({}, async ({ url, standin }) => {
    standin.tree.replaceAll({ sessions: { u1: { c1: { a: { x: 1 }, b: 2 }, other: 1 } } });
    const c = client(url, 'u1');
    const s = await openStream(streamUrl(url, '/sessions/u1/c1', c.token));
    const u1Now = () => standin.tree.get(['sessions', 'u1']);
    const pushed = { name: null };
    // [what, method, path, body (or a function giving it), expected events]
    const cases = [
      ['PUT below', 'PUT', '/sessions/u1/c1/a', { y: 1 }, [['put', '/a', { y: 1 }]]],
      ['PUT deeper, server value resolved', 'PUT', '/sessions/u1/c1/a/t', { '.sv': 'timestamp' }, [['put', '/a/t', 'NUMBER']]],
      ['PATCH at the node', 'PATCH', '/sessions/u1/c1', { 'a/x': 2, b: 3 }, [['patch', '/', { 'a/x': 2, b: 3 }]]],
      ['PATCH below, deleting', 'PATCH', '/sessions/u1/c1/a', { x: null }, [['patch', '/a', { x: null }]]],
      ['DELETE below', 'DELETE', '/sessions/u1/c1/b', undefined, [['put', '/b', null]]],
      ['POST below', 'POST', '/sessions/u1/c1/msgs', { t: 'hi' }, [['put', () => `/msgs/${pushed.name}`, { t: 'hi' }]]],
      ['PUT beside', 'PUT', '/sessions/u1/other', 4, []],
      ['PATCH above, beside only', 'PATCH', '/sessions/u1', { other: 5 }, []],
      ['PATCH above, into the node', 'PATCH', '/sessions/u1', { 'c1/z': 5, other: 6 }, [['patch', '/', { z: 5 }]]],
      ['PUT above, node unchanged', 'PUT', '/sessions/u1', () => ({ ...u1Now(), other: 7 }), []],
      ['PUT above, node replaced', 'PUT', '/sessions/u1', { c1: { z: 1 }, other: 1 }, [['put', '/', { z: 1 }]]],
      ['PATCH above, covering the node', 'PATCH', '/sessions/u1', { c1: { y: 1 } }, [['put', '/', { y: 1 }]]],
      ['PUT at the node', 'PUT', '/sessions/u1/c1', { n: 1 }, [['put', '/', { n: 1 }]]],
      ['DELETE above', 'DELETE', '/sessions/u1', undefined, [['put', '/', null]]],
    ];
    try {
      assert.deepEqual(await s.next(), { event: 'put', data: { path: '/', data: { a: { x: 1 }, b: 2 } } });
      for (const [i, [what, method, path, body, expected]] of cases.entries()) {
        const value = typeof body === 'function' ? body() : body;
        const r = await request(`${url}${path}.json?auth=${c.token}`, { method, body: value });
        assert.equal(r.status, 200, `${what}: ${r.text}`);
        if (method === 'POST') pushed.name = r.json.name;
        // A marker write after each case: every event before it belongs to the case.
        await c.put(`/sessions/u1/c1/_mark${i}.json`, i);
        const got = [];
        for (;;) {
          const ev = await s.nextChange();
          if (ev.event === 'put' && ev.data.path === `/_mark${i}`) break;
          got.push(ev);
        }
        assert.equal(got.length, expected.length, `${what}: ${JSON.stringify(got)}`);
        expected.forEach(([event, p, data], k) => {
          assert.equal(got[k].event, event, what);
          assert.equal(got[k].data.path, typeof p === 'function' ? p() : p, what);
          if (data === 'NUMBER') assert.equal(typeof got[k].data.data, 'number', what);
          else assert.deepEqual(got[k].data.data, data, what);
        });
        await c.del(`/sessions/u1/c1/_mark${i}.json`);
        assert.deepEqual(await s.nextChange(), { event: 'put', data: { path: `/_mark${i}`, data: null } });
      }
    } finally {
      s.close();
    }
  }));

test('a stream of the whole tree (--open) sees test-knob writes too', () =>
  withStandin({ open: true }, async ({ url }) => {
    const s = await openStream(`${url}/.json`);
    try {
      assert.deepEqual(await s.next(), { event: 'put', data: { path: '/', data: null } });
      await knob(url, 'PUT', 'data', { a: 1 });
      assert.deepEqual(await s.nextChange(), { event: 'put', data: { path: '/', data: { a: 1 } } });
      await request(`${url}/b/c.json`, { method: 'PUT', body: true });
      assert.deepEqual(await s.nextChange(), { event: 'put', data: { path: '/b/c', data: true } });
    } finally {
      s.close();
    }
  }));

test('stream requests are checked like a GET', () =>
  withStandin({}, async ({ url }) => {
    const cases = [
      ['no token', `${url}/sessions/u1.json`, 401, 'Permission denied'],
      ['empty token', `${url}/sessions/u1.json?auth=`, 401, 'Could not parse auth token.'],
      ['expired token', streamUrl(url, '/sessions/u1', token('u1', { lifetimeS: -5 })), 401, 'Auth token is expired'],
      ['another user', streamUrl(url, '/sessions/u2', token('u1')), 401, 'Permission denied'],
      ['the root', streamUrl(url, '/', token('u1')), 401, 'Permission denied'],
      ['bad path', streamUrl(url, '/sessions/u1/a$b', token('u1')), 400, 'Invalid path: Invalid token in path'],
      ['no .json', `${url}/sessions/u1?auth=${token('u1')}`, 404, null],
    ];
    for (const [what, address, status, text] of cases) {
      const s = await openStream(address);
      assert.equal(s.status, status, what);
      assert.match(s.headers['content-type'], /application\/json/, what);
      if (text !== null) assert.deepEqual(JSON.parse(s.text), { error: text }, what);
    }
    assert.deepEqual((await knob(url, 'GET', 'streams')).json, []);
  }));

test('keep-alive events come at the configured interval', () =>
  withStandin({}, async ({ url }) => {
    assert.equal((await knob(url, 'PUT', 'streams/keepalive', { ms: 40 })).status, 200);
    const s = await openStream(streamUrl(url, '/sessions/u1', token('u1')));
    try {
      await s.next();
      for (let i = 0; i < 3; i++) assert.deepEqual(await s.next(), { event: 'keep-alive', data: null });
      assert.ok(s.raw.includes('\n\nevent: keep-alive\ndata: null\n\n'));
    } finally {
      s.close();
    }
    for (const bad of [{ ms: 0 }, { ms: 'x' }, null]) {
      assert.equal((await knob(url, 'PUT', 'streams/keepalive', bad)).status, 400, JSON.stringify(bad));
    }
  }));

test('token lifetime: tokens issued too long ago are refused and their streams revoked', () =>
  withStandin({}, async ({ url }) => {
    const nowS = Math.floor(Date.now() / 1000);
    const fresh = token('u1');
    const older = token('u1', { nowS: nowS - 30 }); // issued 30 s ago, valid for another hour
    const old = token('u1', { nowS: nowS - 120 });
    const s = await openStream(streamUrl(url, '/sessions/u1/s', older));
    try {
      await s.next();
      let r = await knob(url, 'PUT', 'token_lifetime', { seconds: 60 });
      assert.deepEqual(r.json, { seconds: 60 });
      for (const [tok, status] of [[fresh, 200], [older, 200], [old, 401]]) {
        for (const method of ['GET', 'PUT']) {
          r = await request(streamUrl(url, '/sessions/u1/v', tok), { method, body: method === 'PUT' ? 1 : undefined });
          assert.equal(r.status, status, `${method} with a token from ${tok === fresh ? 'now' : tok === older ? '30 s ago' : '120 s ago'}`);
          if (status === 401) assert.deepEqual(r.json, { error: 'Auth token is expired' });
        }
      }
      assert.equal((await openStream(streamUrl(url, '/sessions/u1', old))).status, 401);
      // The open stream's token falls out of a shorter lifetime: auth_revoked, then the end.
      await knob(url, 'PUT', 'token_lifetime', { seconds: 10 });
      assert.deepEqual(await s.nextChange(), { event: 'auth_revoked', data: 'credential is no longer valid' });
      assert.equal(await s.ended, 'end');
      assert.equal((await knob(url, 'PUT', 'token_lifetime', null)).status, 200);
      assert.equal((await request(streamUrl(url, '/sessions/u1', old))).status, 200);
      await knob(url, 'PUT', 'token_lifetime', { seconds: 1 });
      await knob(url, 'DELETE', 'token_lifetime');
      assert.equal((await request(streamUrl(url, '/sessions/u1', old))).status, 200);
      for (const bad of [{ seconds: -1 }, { seconds: '5' }, [], 'x']) {
        assert.equal((await knob(url, 'PUT', 'token_lifetime', bad)).status, 400, JSON.stringify(bad));
      }
    } finally {
      s.close();
    }
  }));

test('a stream whose token expires gets auth_revoked; one the rules shut out gets cancel', () =>
  withStandin({}, async ({ url }) => {
    // Valid for 1 to 2 s more (exp is in whole seconds).
    const short = await openStream(streamUrl(url, '/sessions/u1', token('u1', { lifetimeS: 2 })));
    const denied = await openStream(streamUrl(url, '/sessions/u2/c', token('u2')));
    const other = await openStream(streamUrl(url, '/sessions/u3', token('u3')));
    try {
      await short.next();
      await denied.next();
      await other.next();
      assert.deepEqual(await short.nextChange(5000), { event: 'auth_revoked', data: 'credential is no longer valid' });
      assert.equal(await short.ended, 'end');
      await knob(url, 'PUT', 'rules/deny', { uids: ['u2'] });
      assert.deepEqual(await denied.nextChange(), { event: 'cancel', data: 'Permission denied' });
      assert.equal(await denied.ended, 'end');
      const r = await request(streamUrl(url, '/sessions/u2/c', token('u2')));
      assert.deepEqual([r.status, r.json], [401, { error: 'Permission denied' }]);
      await knob(url, 'DELETE', 'rules/deny');
      assert.equal((await request(streamUrl(url, '/sessions/u2/c', token('u2')))).status, 200);
      const open = (await knob(url, 'GET', 'streams')).json;
      assert.deepEqual(open.map((x) => [x.path, x.uid]), [['/sessions/u3', 'u3']]);
    } finally {
      for (const s of [short, denied, other]) s.close();
    }
  }));

test('stream knobs: list, stall (held-back events follow), cut, auth_revoked', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    await knob(url, 'PUT', 'streams/keepalive', { ms: 30 });
    const a = await openStream(streamUrl(url, '/sessions/u1/a', c.token));
    await a.next();
    let list = (await knob(url, 'GET', 'streams')).json;
    assert.equal(list.length, 1);
    assert.deepEqual([list[0].path, list[0].uid, list[0].stalled], ['/sessions/u1/a', 'u1', false]);

    // Until cleared: nothing at all, while a stream opened afterwards goes on as usual.
    assert.deepEqual((await knob(url, 'POST', 'streams/stall', {})).json, { streams: 1 });
    const rawBefore = a.raw;
    await c.put('/sessions/u1/a/x.json', 1);
    const b = await openStream(streamUrl(url, '/sessions/u1/a', c.token));
    assert.deepEqual(await b.next(), { event: 'put', data: { path: '/', data: { x: 1 } } });
    for (let i = 0; i < 3; i++) assert.equal((await b.next()).event, 'keep-alive');
    assert.equal(a.raw, rawBefore);
    assert.deepEqual((await knob(url, 'GET', 'streams')).json.map((x) => x.stalled), [true, false]);
    await knob(url, 'DELETE', 'streams/stall');
    assert.deepEqual(await a.nextChange(), { event: 'put', data: { path: '/x', data: 1 } });

    // For a while: the stall ends by itself.
    await knob(url, 'POST', 'streams/stall', { ms: 100 });
    await c.put('/sessions/u1/a/y.json', 2);
    assert.deepEqual(await a.nextChange(), { event: 'put', data: { path: '/y', data: 2 } });
    assert.deepEqual(await b.nextChange(), { event: 'put', data: { path: '/y', data: 2 } });

    // auth_revoked reaches a stalled stream only once the stall ends.
    await knob(url, 'POST', 'streams/stall', { ms: 100 });
    assert.deepEqual((await knob(url, 'POST', 'streams/auth_revoked')).json, { streams: 2 });
    for (const s of [a, b]) {
      assert.deepEqual(await s.nextChange(), { event: 'auth_revoked', data: 'credential is no longer valid' });
      assert.equal(await s.ended, 'end');
    }
    await waitFor(async () => (await knob(url, 'GET', 'streams')).json.length === 0, 5000, 'streams to close');

    // cut: the connection drops without the end of the answer.
    const d = await openStream(streamUrl(url, '/sessions/u1', c.token));
    await d.next();
    assert.deepEqual((await knob(url, 'POST', 'streams/cut')).json, { streams: 1 });
    assert.equal(await d.ended, 'aborted');
    await waitFor(async () => (await knob(url, 'GET', 'streams')).json.length === 0, 5000, 'streams to close');

    for (const bad of [{ ms: -1 }, { ms: 'x' }, 5]) {
      assert.equal((await knob(url, 'POST', 'streams/stall', bad)).status, 400, JSON.stringify(bad));
    }
    list = (await knob(url, 'GET', 'streams')).json;
    assert.deepEqual(list, []);
  }));

test('redirect: the next N stream requests get 307 to another port of the same database', () =>
  withStandin({}, async ({ url, standin }) => {
    standin.tree.replaceAll({ sessions: { u1: { v: 1 } } });
    const c = client(url, 'u1');
    const address = streamUrl(url, '/sessions/u1', c.token) + '&ns=demo';
    assert.equal((await knob(url, 'PUT', 'streams/redirect', { count: 2 })).status, 200);
    // A plain GET is not redirected and does not use one up.
    assert.equal((await c.get('/sessions/u1.json')).status, 200);
    for (let i = 0; i < 2; i++) {
      const r = await openStream(address);
      assert.equal(r.status, 307);
      const to = new URL(r.headers.location);
      assert.equal(to.hostname, '127.0.0.1');
      assert.notEqual(to.port, new URL(url).port);
      assert.equal(to.pathname + to.search, new URL(address).pathname + new URL(address).search);
    }
    const direct = await openStream(address);
    assert.equal(direct.status, 200);
    direct.close();

    await knob(url, 'PUT', 'streams/redirect', { count: 1 });
    const s = await openStream(address, { followRedirects: true });
    try {
      assert.equal(s.status, 200);
      assert.deepEqual(await s.next(), { event: 'put', data: { path: '/', data: { v: 1 } } });
      await c.put('/sessions/u1/v.json', 2);
      assert.deepEqual(await s.nextChange(), { event: 'put', data: { path: '/v', data: 2 } });
      const log = (await knob(url, 'GET', 'requests')).json.filter((e) => e.kind === 'stream');
      assert.deepEqual(log.map((e) => e.status), [307, 307, 200, 307, 200]);
    } finally {
      s.close();
    }
  }));

test('bytes sent are counted per kind of request; the log records streams', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    const bytes = async () => (await knob(url, 'GET', 'bytes')).json;
    assert.deepEqual(await bytes(), { stream: 0, get: 0, put: 0, post: 0, patch: 0, delete: 0 });
    const r = await c.get('/sessions/u1.json');
    let b = await bytes();
    // Head and body: more than the body, less than body plus a generous head.
    assert.ok(b.get > r.text.length && b.get < r.text.length + 1000, JSON.stringify(b));
    assert.equal((await c.put('/sessions/u1/a.json', JSON.stringify('x'.repeat(5000)))).status, 200);
    b = await bytes();
    assert.ok(b.put > 5000, JSON.stringify(b));
    await c.post('/sessions/u1/m.json', 1);
    await c.patch('/sessions/u1.json', { b: 1 });
    await c.del('/sessions/u1/b.json');
    const s = await openStream(streamUrl(url, '/sessions/u1', c.token));
    try {
      await s.next();
      await waitFor(async () => (await bytes()).stream > 5000, 5000, 'stream bytes');
      const before = (await bytes()).stream;
      await c.put('/sessions/u1/c.json', JSON.stringify('y'.repeat(3000)));
      await s.nextChange();
      await waitFor(async () => (await bytes()).stream >= before + 3000, 5000, 'the event to be counted');
      b = await bytes();
      for (const k of ['post', 'patch', 'delete']) assert.ok(b[k] > 0, k);
      const log = (await knob(url, 'GET', 'requests')).json;
      assert.deepEqual(log.map((e) => e.kind), ['get', 'put', 'post', 'patch', 'delete', 'stream', 'put']);
      assert.equal(log[5].method, 'GET');
      assert.equal(log[5].status, 200);
    } finally {
      s.close();
    }
    await knob(url, 'DELETE', 'bytes');
    assert.deepEqual(await bytes(), { stream: 0, get: 0, put: 0, post: 0, patch: 0, delete: 0 });
  }));

test('faults: a STREAM fault answers the stream request; GET faults leave streams alone', () =>
  withStandin({}, async ({ url }) => {
    const c = client(url, 'u1');
    const address = streamUrl(url, '/sessions/u1', c.token);
    await knob(url, 'POST', 'faults', [
      { path: '/sessions/u1', method: 'GET', status: 500 },
      { path: '/sessions/u1', method: 'STREAM', status: 503 },
      { path: '/sessions/u1', method: 'STREAM', cut: true },
    ]);
    let s = await openStream(address);
    assert.equal(s.status, 503);
    s = await openStream(address);
    assert.equal(s.status, 200);
    assert.equal(await s.ended, 'aborted');
    assert.ok(s.raw.length > 0 && !s.raw.endsWith('\n\n'));
    assert.equal((await c.get('/sessions/u1.json')).status, 500);
    assert.deepEqual((await knob(url, 'GET', 'faults')).json, []);
  }));

test('reset closes open streams and clears the stream knobs', () =>
  withStandin({}, async ({ url }) => {
    const nowS = Math.floor(Date.now() / 1000);
    const s = await openStream(streamUrl(url, '/sessions/u1', token('u1')));
    await s.next();
    await knob(url, 'PUT', 'streams/redirect', { count: 5 });
    await knob(url, 'PUT', 'token_lifetime', { seconds: 3000 });
    await knob(url, 'PUT', 'rules/deny', { uids: ['u9'] });
    await knob(url, 'POST', 'reset');
    assert.equal(await s.ended, 'end');
    assert.deepEqual((await knob(url, 'GET', 'streams')).json, []);
    assert.deepEqual((await knob(url, 'GET', 'streams/redirect')).json.count, 0);
    assert.deepEqual((await knob(url, 'GET', 'bytes')).json, { stream: 0, get: 0, put: 0, post: 0, patch: 0, delete: 0 });
    const old = token('u9', { nowS: nowS - 4000, lifetimeS: 7200 });
    assert.equal((await request(streamUrl(url, '/sessions/u9', old))).status, 200);
  }));

test('CORS: streams and conditional writes from a page on another origin', () =>
  withStandin({}, async ({ url }) => {
    const origin = { Origin: 'http://localhost:5555' };
    const pre = await request(`${url}/sessions/u1/v.json`, {
      method: 'OPTIONS',
      headers: { ...origin, 'Access-Control-Request-Method': 'PUT', 'Access-Control-Request-Headers': 'content-type,x-firebase-etag,if-match' },
    });
    assert.equal(pre.status, 200);
    assert.equal(pre.headers['access-control-allow-origin'], '*');
    const allowed = pre.headers['access-control-allow-headers'].toLowerCase().split(/,\s*/);
    for (const h of ['content-type', 'x-firebase-etag', 'if-match']) assert.ok(allowed.includes(h), h);
    assert.match(pre.headers['access-control-allow-methods'], /PUT/);
    const tok = token('u1');
    const w = await request(streamUrl(url, '/sessions/u1/v', tok), { method: 'PUT', body: 1, headers: { ...origin, 'X-Firebase-ETag': 'true' } });
    assert.equal(w.headers['access-control-allow-origin'], '*');
    assert.match(w.headers['access-control-expose-headers'], /ETag/i);
    // What an EventSource sends: Accept and Cache-Control, no preflight.
    const s = await openStream(streamUrl(url, '/sessions/u1', tok), { headers: { ...origin, 'Cache-Control': 'no-cache' } });
    try {
      assert.equal(s.status, 200);
      assert.equal(s.headers['access-control-allow-origin'], '*');
      assert.deepEqual(await s.next(), { event: 'put', data: { path: '/', data: { v: 1 } } });
    } finally {
      s.close();
    }
  }));
