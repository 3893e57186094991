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

module.exports = { token, startStandin, request, client };
