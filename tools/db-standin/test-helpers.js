'use strict';
// Helpers for the stand-in's own tests (kept outside test/, where node --test would run it).

const http = require('node:http');
const { Standin } = require('./server');

// An emulator-style ID token, written here independently of tokens.js: base64url JSON header
// {"alg":"none","typ":"JWT"}, payload with user_id, sub, iat, exp, and an empty signature.
function token(uid, { lifetimeS = 3600, nowS = Math.floor(Date.now() / 1000), payload = {} } = {}) {
  const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64').replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_');
  const body = { iss: 'https://securetoken.google.com/demo-farwick', aud: 'demo-farwick', user_id: uid, sub: uid, iat: nowS, exp: nowS + lifetimeS, ...payload };
  return `${b64({ alg: 'none', typ: 'JWT' })}.${b64(body)}.`;
}

// Starts an in-process stand-in on a free loopback port.
async function startStandin(options = {}) {
  const standin = new Standin(options);
  const url = await standin.listen(0, '127.0.0.1');
  return { standin, url, close: () => standin.close() };
}

// One HTTP request; resolves {status, headers, text, json, socket} (json undefined when the body
// is not JSON). `agent` lets tests reuse connections. Rejects when the connection fails.
function request(url, { method = 'GET', body, headers = {}, agent } = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const h = { ...headers };
    let data;
    if (body !== undefined) {
      data = Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
      h['Content-Type'] = 'application/json';
      h['Content-Length'] = data.length;
    }
    const req = http.request(
      { hostname: u.hostname, port: u.port, path: u.pathname + u.search, method, headers: h, agent: agent || false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('error', reject);
        res.on('aborted', () => reject(new Error('response aborted')));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json;
          try {
            json = JSON.parse(text);
          } catch {
            json = undefined;
          }
          resolve({ status: res.statusCode, headers: res.headers, text, json });
        });
      },
    );
    req.on('error', reject);
    if (data) req.write(data);
    req.end();
  });
}

// A client bound to one stand-in and (optionally) one uid's token.
function client(url, uid) {
  const tok = uid === undefined ? undefined : token(uid);
  const withAuth = (path, extra = '') => {
    const sep = path.includes('?') ? '&' : '?';
    return url + path + (tok ? `${sep}auth=${encodeURIComponent(tok)}` : '') + extra;
  };
  return {
    token: tok,
    get: (path, opts) => request(withAuth(path), { ...opts, method: 'GET' }),
    put: (path, body, opts) => request(withAuth(path), { ...opts, method: 'PUT', body }),
    post: (path, body, opts) => request(withAuth(path), { ...opts, method: 'POST', body }),
    patch: (path, body, opts) => request(withAuth(path), { ...opts, method: 'PATCH', body }),
    del: (path, opts) => request(withAuth(path), { ...opts, method: 'DELETE' }),
  };
}

// Opens an event stream (GET with Accept: text/event-stream) and collects its events.
// Resolves once the head arrives: {status, headers, raw (all text so far), events: [{event, data}],
// next(timeoutMs) -> the next event not yet taken, ended (a promise: 'end' or 'aborted'), close()}.
// A non-200 answer resolves with its body in `text` and no events.
function openStream(url, { headers = {}, followRedirects = false } = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const req = http.request(
      { hostname: u.hostname, port: u.port, path: u.pathname + u.search, headers: { Accept: 'text/event-stream', ...headers }, agent: false },
      (res) => {
        if (followRedirects && res.statusCode === 307) {
          res.resume();
          openStream(new URL(res.headers.location, url).toString(), { headers }).then(resolve, reject);
          return;
        }
        const s = { status: res.statusCode, headers: res.headers, raw: '', text: '', events: [], taken: 0, waiters: [] };
        let pending = '';
        const wake = () => {
          for (const w of s.waiters.splice(0)) w();
        };
        s.ended = new Promise((done) => {
          res.on('aborted', () => done('aborted'));
          res.on('error', () => done('aborted'));
          res.on('end', () => done(res.complete ? 'end' : 'aborted'));
          res.on('close', () => done(res.complete ? 'end' : 'aborted'));
        });
        s.ended.then(wake);
        res.setEncoding('utf8');
        res.on('data', (chunk) => {
          s.raw += chunk;
          if (s.status !== 200) {
            s.text += chunk;
            return;
          }
          pending += chunk;
          let cut;
          while ((cut = pending.indexOf('\n\n')) >= 0) {
            const block = pending.slice(0, cut);
            pending = pending.slice(cut + 2);
            const ev = { event: 'message', data: undefined };
            for (const line of block.split('\n')) {
              if (line.startsWith('event: ')) ev.event = line.slice(7);
              else if (line.startsWith('data: ')) ev.data = JSON.parse(line.slice(6));
            }
            s.events.push(ev);
          }
          wake();
        });
        let finished = false;
        s.ended.then(() => {
          finished = true;
        });
        s.next = (timeoutMs = 10000) =>
          new Promise((resolveNext, rejectNext) => {
            const deadline = setTimeout(() => rejectNext(new Error(`no event within ${timeoutMs} ms; got so far: ${s.raw}`)), timeoutMs);
            const look = () => {
              if (s.taken < s.events.length) {
                clearTimeout(deadline);
                resolveNext(s.events[s.taken++]);
              } else if (finished) {
                clearTimeout(deadline);
                rejectNext(new Error(`stream ended; got: ${s.raw}`));
              } else s.waiters.push(look);
            };
            look();
          });
        // The next event other than keep-alive.
        s.nextChange = async (timeoutMs = 10000) => {
          for (;;) {
            const ev = await s.next(timeoutMs);
            if (ev.event !== 'keep-alive') return ev;
          }
        };
        s.close = () => req.destroy();
        if (s.status !== 200) s.ended.then(() => resolve(s));
        else resolve(s);
      },
    );
    req.on('error', reject);
    req.end();
  });
}

// Waits until `condition()` holds (polled every 10 ms) or fails after `timeoutMs`.
async function waitFor(condition, timeoutMs = 10000, what = 'condition') {
  const until = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

module.exports = { token, startStandin, request, client, openStream, waitFor };
