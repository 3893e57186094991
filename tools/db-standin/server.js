'use strict';
// A local stand-in for the Firebase Realtime Database REST interface, for tests and benchmarks.
//
//   node tools/db-standin/server.js --port 0 [--host 127.0.0.1] [--open | --rules FILE] [--data FILE]
//                                   [--verbose] [--exit-on-stdin-close] [--no-request-log]
//
// Prints one line "db-standin listening on http://HOST:PORT" on stdout once it accepts
// connections; stops on SIGTERM/SIGINT. Test knobs live under /_standin/ (see README.md).

const http = require('node:http');
const crypto = require('node:crypto');
const fs = require('node:fs');

const { Tree, DbError, parsePath, isPlainObject, pathString } = require('./tree');
const { makePushIdGenerator } = require('./pushid');
const { checkIdToken } = require('./tokens');
const { hasQuery, applyQuery } = require('./query');
const { StreamHub, wantsEventStream } = require('./streams');
const { Rules, RulesFileError } = require('./rules');

const MAX_BODY = 64 * 1024 * 1024;
const BYTE_KINDS = ['stream', 'get', 'put', 'post', 'patch', 'delete'];
const BAD_JSON = "Invalid data; couldn't parse JSON object, array, or value.";

const FAULT_TEXTS = {
  400: 'Bad Request',
  401: 'Permission denied',
  403: 'Forbidden',
  404: 'Not Found',
  412: 'The provided ETag value does not match the current ETag value.',
  429: 'Too Many Requests',
  500: 'Internal server error.',
  502: 'Bad Gateway',
  503: 'Service Unavailable',
  504: 'Gateway Timeout',
};

function jsonError(text) {
  return JSON.stringify({ error: text });
}

function etagOf(value) {
  return crypto.createHash('sha1').update(JSON.stringify(value)).digest('base64');
}

// "/sessions/u1.json" and "sessions/u1/" alike become "/sessions/u1" (segments percent-decoded).
function normalizeFaultPath(p) {
  let s = String(p);
  if (s.endsWith('.json')) s = s.slice(0, -5);
  const segs = s.split('/').filter((x) => x !== '').map((x) => {
    try {
      return decodeURIComponent(x);
    } catch {
      return x;
    }
  });
  return '/' + segs.join('/');
}

// Exactly, or with a last segment "*" any one child (a key the client makes, as a prompt's).
function faultPathMatches(wanted, path) {
  if (!wanted.endsWith('/*')) return wanted === path;
  const parent = wanted.slice(0, -2);
  const cut = path.lastIndexOf('/');
  return cut > 0 && path.slice(0, cut) === parent && path.length > cut + 1;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

class Standin {
  // `rules`: a Rules object; by default the repository's database.rules.json (none when `open`).
  constructor({ open = false, rules = null, now = Date.now, verbose = false, requestLog = true } = {}) {
    this.open = open;
    this.rules = open ? null : rules || Rules.fromFile();
    this.requestLog = requestLog;
    this.now = now;
    this.verbose = verbose;
    this.tree = new Tree(now);
    this.nextPushId = makePushIdGenerator(now);
    this.faults = [];
    this.nextFaultId = 1;
    this.requests = [];
    this.tokenLifetimeS = null; // PUT /_standin/token_lifetime
    this.deniedUids = new Set(); // PUT /_standin/rules/deny
    this.connections = 0;
    this.connIds = new WeakMap();
    this.hub = new StreamHub(this);
    this.bytes = Object.fromEntries(BYTE_KINDS.map((k) => [k, 0]));
    this.liveMeters = new Set();
    this.server = this.makeServer();
    // A second address of the same database, where stream requests are redirected to (307)
    // when a test asks for it.
    this.altServer = this.makeServer();
  }

  makeServer() {
    const server = http.createServer((req, res) => {
      this.handle(req, res).catch((err) => {
        process.stderr.write(`db-standin: ${err && err.stack ? err.stack : err}\n`);
        if (!res.headersSent) this.send(res, { status: 500, body: jsonError('Internal server error.') });
        else res.destroy();
      });
    });
    // The daemon's client keeps its connections open between polls.
    server.keepAliveTimeout = 60_000;
    server.headersTimeout = 65_000;
    server.on('connection', (socket) => {
      this.connections += 1;
      this.connIds.set(socket, this.connections);
    });
    return server;
  }

  static listenOne(server, port, host) {
    return new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, host, () => {
        server.off('error', reject);
        const addr = server.address();
        const h = addr.family === 'IPv6' || addr.family === 6 ? `[${addr.address}]` : addr.address;
        resolve({ url: `http://${h}:${addr.port}`, port: addr.port });
      });
    });
  }

  async listen(port, host) {
    const main = await Standin.listenOne(this.server, port, host);
    const alt = await Standin.listenOne(this.altServer, 0, host);
    this.url = main.url;
    this.port = main.port;
    this.altUrl = alt.url;
    this.altPort = alt.port;
    return this.url;
  }

  close() {
    const one = (server) =>
      new Promise((resolve) => {
        if (!server.listening) return resolve();
        server.close(() => resolve());
        server.closeAllConnections();
      });
    return Promise.all([one(this.server), one(this.altServer)]).then(() => undefined);
  }

  // Counts the bytes sent on `socket` from now on as `kind` (each flush adds what was written
  // since the last one). Requests on one connection follow each other, so the difference is theirs.
  meter(kind, socket) {
    let last = socket ? socket.bytesWritten : 0;
    const m = {
      flush: () => {
        if (!socket || !(kind in this.bytes)) return;
        const now = socket.bytesWritten;
        if (now > last) this.bytes[kind] += now - last;
        last = now;
      },
      // What was sent before the counters were cleared is not counted afterwards.
      rebase: () => {
        if (socket) last = socket.bytesWritten;
      },
      done: () => {
        m.flush();
        this.liveMeters.delete(m);
      },
    };
    this.liveMeters.add(m);
    return m;
  }

  clearBytes() {
    for (const m of this.liveMeters) m.rebase();
    for (const k of BYTE_KINDS) this.bytes[k] = 0;
  }

  readBody(req) {
    return new Promise((resolve, reject) => {
      const chunks = [];
      let size = 0;
      req.on('data', (c) => {
        size += c.length;
        if (size > MAX_BODY) {
          reject(new DbError(413, 'Request body too large.'));
          req.destroy();
          return;
        }
        chunks.push(c);
      });
      req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
      req.on('error', reject);
    });
  }

  send(res, { status, body = null, headers = {} }) {
    const h = {
      'Access-Control-Allow-Origin': '*',
      // A page on another origin may read the ETag of a conditional write.
      'Access-Control-Expose-Headers': 'ETag',
      'Cache-Control': 'no-cache',
      ...headers,
    };
    if (body !== null) {
      const buf = Buffer.from(body, 'utf8');
      h['Content-Type'] = h['Content-Type'] || 'application/json; charset=utf-8';
      h['Content-Length'] = buf.length;
      res.writeHead(status, h);
      res.end(buf);
    } else {
      h['Content-Length'] = 0;
      res.writeHead(status, h);
      res.end();
    }
  }

  async handle(req, res) {
    const arrival = this.now();
    const url = new URL(req.url, 'http://standin.invalid');
    let body;
    try {
      body = await this.readBody(req);
    } catch (err) {
      if (err instanceof DbError) this.send(res, { status: err.status, body: jsonError(err.message) });
      return;
    }

    if (url.pathname === '/_standin' || url.pathname.startsWith('/_standin/')) {
      this.send(res, this.control(req.method, url, body));
      return;
    }

    let method = req.method.toUpperCase();
    const override = req.headers['x-http-method-override'] || url.searchParams.get('x-http-method-override');
    if (method === 'POST' && override) method = String(override).toUpperCase();
    const isStream = method === 'GET' && wantsEventStream(req.headers);
    const kind = isStream ? 'stream' : method === 'HEAD' ? 'get' : method.toLowerCase();

    const entry = {
      method: req.method,
      kind,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      body,
      time_ms: arrival,
      conn: this.connIds.get(req.socket) || 0,
      origin: req.headers.origin || '',
    };
    if (this.requestLog) this.requests.push(entry);
    if (this.verbose) process.stderr.write(`db-standin: ${isStream ? 'STREAM' : req.method} ${url.pathname}\n`);

    const meter = this.meter(kind, req.socket);
    res.on('finish', meter.flush);
    res.on('close', meter.done);
    if (isStream) {
      entry.status = await this.openStream(req, res, url, entry, meter);
      return;
    }

    const produce = () => this.database(method, url, body, req.headers);
    const fault = this.takeFault(method, url.pathname);
    if (fault) {
      entry.fault = fault.id;
      entry.status = await this.answerWithFault(fault, res, produce);
      return;
    }
    const reply = produce();
    entry.status = reply.status;
    this.send(res, reply);
  }

  // ---- event streams ------------------------------------------------------------------------

  // Answers GET with Accept: text/event-stream; returns the status sent (0: none).
  async openStream(req, res, url, entry, meter) {
    if (this.hub.takeRedirect()) {
      // The service may send a listener to another host of the same database.
      const other = req.socket.localPort === this.port ? this.altUrl : this.url;
      this.send(res, { status: 307, body: null, headers: { Location: other + req.url } });
      return 307;
    }
    const fault = this.takeFault('STREAM', url.pathname);
    if (fault) {
      entry.fault = fault.id;
      if (fault.delay_ms > 0) await sleep(fault.delay_ms);
      if (res.destroyed || res.socket === null || res.socket.destroyed) return 0;
      if (fault.status !== undefined || (fault.body !== undefined && !fault.cut && !fault.truncate)) {
        const status = fault.status ?? 500;
        const body = fault.body !== undefined ? fault.body : jsonError(FAULT_TEXTS[status] || `Injected fault ${status}`);
        this.send(res, { status, body });
        return status;
      }
    }
    let target;
    try {
      if (!url.pathname.endsWith('.json')) throw new DbError(404, 'Not Found. Addresses of the database end in ".json".');
      const segments = parsePath(url.pathname.slice(0, -'.json'.length));
      if (hasQuery(url.searchParams) || url.searchParams.get('shallow') !== null) {
        throw new DbError(400, 'The stand-in streams whole nodes only (no shallow or query parameters).');
      }
      const check = this.authenticate(url);
      this.mustRead(check, segments);
      target = { segments, token: url.searchParams.get('auth'), uid: check ? check.uid : null };
    } catch (err) {
      if (!(err instanceof DbError)) throw err;
      this.send(res, { status: err.status, body: jsonError(err.message) });
      return err.status;
    }
    if (fault && (fault.cut || fault.truncate)) {
      // Half of the first event, then the connection dropped (cut) or the answer ended (truncate).
      res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8', 'Cache-Control': 'no-cache', 'Access-Control-Allow-Origin': '*' });
      const first = Buffer.from(`event: put\ndata: ${JSON.stringify({ path: '/', data: this.tree.get(target.segments) })}\n\n`);
      const part = first.subarray(0, Math.floor(first.length / 2));
      if (fault.cut) {
        res.flushHeaders();
        res.write(part, () => setImmediate(() => res.destroy()));
      } else res.end(part);
      return 200;
    }
    return this.hub.open(res, { ...target, conn: entry.conn, meter });
  }

  // ---- faults -------------------------------------------------------------------------------

  takeFault(method, pathname) {
    const path = normalizeFaultPath(pathname);
    for (const f of this.faults) {
      if (f.remaining === 0) continue;
      if (!faultPathMatches(f.path, path)) continue;
      if (f.method && f.method !== method) continue;
      if (f.remaining > 0) f.remaining -= 1;
      this.faults = this.faults.filter((x) => x.remaining !== 0);
      return f;
    }
    return null;
  }

  async answerWithFault(f, res, produce) {
    if (f.delay_ms > 0) await sleep(f.delay_ms);
    if (res.destroyed || res.socket === null || res.socket.destroyed) return 0;
    if (f.cut || f.truncate) {
      // The request is carried out; its answer is damaged on the way back.
      let reply;
      if (f.body !== undefined) reply = { status: f.status ?? 200, body: f.body };
      else {
        reply = produce();
        if (reply.body === null) reply.body = '';
      }
      const status = f.status ?? reply.status;
      const full = Buffer.from(reply.body, 'utf8');
      const part = full.subarray(0, Math.floor(full.length / 2));
      const headers = { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-cache', 'Access-Control-Allow-Origin': '*' };
      if (f.cut) {
        // Promise the whole body, send half, then drop the connection.
        res.writeHead(status, { ...headers, 'Content-Length': full.length });
        res.flushHeaders();
        res.write(part, () => setImmediate(() => res.destroy()));
      } else {
        res.writeHead(status, { ...headers, 'Content-Length': part.length });
        res.end(part);
      }
      return status;
    }
    if (f.status === undefined && f.body === undefined && f.delay_ms > 0) {
      const reply = produce(); // a slow but otherwise normal answer
      this.send(res, reply);
      return reply.status;
    }
    const status = f.status ?? 500;
    const body = f.body !== undefined ? f.body : jsonError(FAULT_TEXTS[status] || `Injected fault ${status}`);
    this.send(res, { status, body });
    return status;
  }

  addFault(wanted) {
    if (!isPlainObject(wanted)) throw new DbError(400, 'a fault is a JSON object');
    if (typeof wanted.path !== 'string') throw new DbError(400, 'fault.path must be a string');
    const f = { id: this.nextFaultId++, path: normalizeFaultPath(wanted.path), remaining: 1, delay_ms: 0, cut: false, truncate: false };
    if (wanted.method !== undefined && wanted.method !== null) {
      if (typeof wanted.method !== 'string') throw new DbError(400, 'fault.method must be a string');
      f.method = wanted.method.toUpperCase();
    }
    if (wanted.count !== undefined) {
      if (!Number.isInteger(wanted.count) || wanted.count < -1 || wanted.count === 0) throw new DbError(400, 'fault.count must be a positive integer or -1');
      f.remaining = wanted.count;
    }
    if (wanted.status !== undefined) {
      if (!Number.isInteger(wanted.status) || wanted.status < 100 || wanted.status > 599) throw new DbError(400, 'fault.status must be an HTTP status');
      f.status = wanted.status;
    }
    if (wanted.body !== undefined) {
      if (typeof wanted.body !== 'string') throw new DbError(400, 'fault.body must be a string (the raw body)');
      f.body = wanted.body;
    }
    if (wanted.delay_ms !== undefined) {
      if (typeof wanted.delay_ms !== 'number' || !(wanted.delay_ms >= 0)) throw new DbError(400, 'fault.delay_ms must be a number >= 0');
      f.delay_ms = wanted.delay_ms;
    }
    for (const k of ['cut', 'truncate']) {
      if (wanted[k] !== undefined) {
        if (typeof wanted[k] !== 'boolean') throw new DbError(400, `fault.${k} must be true or false`);
        f[k] = wanted[k];
      }
    }
    if (f.cut && f.truncate) throw new DbError(400, 'fault.cut and fault.truncate exclude each other');
    const known = new Set(['path', 'method', 'count', 'status', 'body', 'delay_ms', 'cut', 'truncate']);
    for (const k of Object.keys(wanted)) if (!known.has(k)) throw new DbError(400, `unknown fault field "${k}"`);
    this.faults.push(f);
    return f;
  }

  // ---- test knobs ---------------------------------------------------------------------------

  control(method, url, body) {
    const what = url.pathname.replace(/^\/_standin\/?/, '').replace(/\.json$/, '').replace(/\/$/, '');
    const ok = (value) => ({ status: 200, body: JSON.stringify(value) });
    const parseBody = () => {
      try {
        return JSON.parse(body);
      } catch {
        throw new DbError(400, BAD_JSON);
      }
    };
    try {
      switch (`${method} ${what}`) {
        case 'POST faults': {
          const wanted = parseBody();
          const list = Array.isArray(wanted) ? wanted.map((s) => this.addFault(s)) : [this.addFault(wanted)];
          return ok(Array.isArray(wanted) ? list.map((f) => f.id) : { id: list[0].id });
        }
        case 'GET faults':
          return ok(this.faults);
        case 'DELETE faults':
          this.faults = [];
          return ok(null);
        case 'GET requests':
          return ok(this.requests);
        case 'DELETE requests':
          this.requests = [];
          return ok(null);
        case 'GET data':
          return ok(this.tree.get([]));
        case 'PUT data': {
          const value = parseBody();
          const done = this.hub.prepare('put', [], [[]]);
          this.tree.replaceAll(value);
          done();
          return ok(this.tree.get([]));
        }
        case 'POST reset':
          this.hub.closeAll();
          this.hub.resetKnobs();
          this.tree.replaceAll(null);
          this.faults = [];
          this.requests = [];
          this.tokenLifetimeS = null;
          this.deniedUids.clear();
          this.clearBytes();
          return ok(null);
        case 'PUT token_lifetime': {
          const wanted = parseBody();
          if (wanted === null) this.tokenLifetimeS = null;
          else {
            if (!isPlainObject(wanted) || typeof wanted.seconds !== 'number' || !(wanted.seconds >= 0)) {
              throw new DbError(400, 'token_lifetime is {"seconds": N} with N >= 0, or null');
            }
            this.tokenLifetimeS = wanted.seconds;
          }
          this.hub.checkAuth();
          return ok({ seconds: this.tokenLifetimeS });
        }
        case 'DELETE token_lifetime':
          this.tokenLifetimeS = null;
          return ok({ seconds: null });
        case 'GET token_lifetime':
          return ok({ seconds: this.tokenLifetimeS });
        case 'PUT rules/deny': {
          const wanted = parseBody();
          const uids = wanted === null ? [] : isPlainObject(wanted) ? wanted.uids : undefined;
          if (!Array.isArray(uids) || !uids.every((u) => typeof u === 'string')) {
            throw new DbError(400, 'rules/deny is {"uids": ["uid", …]}, or null');
          }
          this.deniedUids = new Set(uids);
          this.hub.checkAuth();
          return ok({ uids });
        }
        case 'DELETE rules/deny':
          this.deniedUids.clear();
          return ok({ uids: [] });
        case 'GET streams':
          return ok(this.hub.list());
        case 'POST streams/cut':
          return ok({ streams: this.hub.cutAll() });
        case 'POST streams/auth_revoked':
          return ok({ streams: this.hub.revokeAll() });
        case 'POST streams/stall': {
          const wanted = body.trim() === '' ? {} : parseBody();
          const ms = isPlainObject(wanted) ? wanted.ms ?? null : undefined;
          if (ms === undefined || (ms !== null && !(typeof ms === 'number' && ms >= 0))) {
            throw new DbError(400, 'streams/stall is {"ms": N} or {} (until DELETE /_standin/streams/stall)');
          }
          return ok({ streams: this.hub.stallAll(ms) });
        }
        case 'DELETE streams/stall':
          this.hub.releaseAll();
          return ok(null);
        case 'PUT streams/redirect': {
          const wanted = parseBody();
          if (!isPlainObject(wanted) || !Number.isInteger(wanted.count) || wanted.count < 0) {
            throw new DbError(400, 'streams/redirect is {"count": N} with N >= 0');
          }
          this.hub.redirectsLeft = wanted.count;
          return ok({ count: wanted.count, to: [this.url, this.altUrl] });
        }
        case 'GET streams/redirect':
          return ok({ count: this.hub.redirectsLeft, to: [this.url, this.altUrl] });
        case 'PUT streams/keepalive': {
          const wanted = parseBody();
          if (!isPlainObject(wanted) || !Number.isInteger(wanted.ms) || wanted.ms < 10) {
            throw new DbError(400, 'streams/keepalive is {"ms": N} with N >= 10');
          }
          this.hub.setKeepalive(wanted.ms);
          return ok({ ms: wanted.ms });
        }
        case 'GET bytes':
          return ok(this.bytes);
        case 'DELETE bytes':
          this.clearBytes();
          return ok(null);
        case 'GET health':
          return ok({ ok: true, connections: this.connections });
        default:
          return { status: 404, body: jsonError(`no test knob ${method} /_standin/${what}`) };
      }
    } catch (err) {
      if (err instanceof DbError) return { status: err.status, body: jsonError(err.message) };
      throw err;
    }
  }

  // ---- the database -------------------------------------------------------------------------

  database(method, url, body, headers) {
    try {
      return this.databaseUnchecked(method, url, body, headers);
    } catch (err) {
      if (err instanceof DbError) return { status: err.status, body: jsonError(err.message) };
      throw err;
    }
  }

  // {ok, uid, claims} or {ok: false, error}; also applies the token lifetime knob.
  checkToken(tokenText) {
    const check = checkIdToken(tokenText, this.now());
    if (!check.ok || this.tokenLifetimeS === null) return check;
    const iat = check.claims.iat;
    if (typeof iat !== 'number' || this.now() - iat * 1000 > this.tokenLifetimeS * 1000) {
      return { ok: false, error: 'Auth token is expired' };
    }
    return check;
  }

  // Returns the token check ({uid, claims}), null for a reader who is not signed in, or
  // undefined when auth is off (--open); throws 401 for a token that is there and bad.
  authenticate(url) {
    if (this.open) return undefined;
    // No token at all is a reader who is not signed in (auth == null), whom the rules judge as
    // such; only a token that is there and broken is "Could not parse".
    if (url.searchParams.get('auth') === null) return null;
    const check = this.checkToken(url.searchParams.get('auth'));
    if (!check.ok) throw new DbError(401, check.error);
    return check;
  }

  // The uids a test has shut out (PUT /_standin/rules/deny) are refused whatever the rules say.
  shutOut(check) {
    return check !== null && this.deniedUids.has(check.uid);
  }

  // Whether the rules let `check` (from authenticate) read `segments` now.
  mayRead(check, segments) {
    if (check === undefined) return true;
    if (this.shutOut(check)) return false;
    return this.rules.mayRead(check, this.tree.root, segments, this.now());
  }

  mustRead(check, segments) {
    if (!this.mayRead(check, segments)) throw new DbError(401, 'Permission denied');
  }

  // Throws 401 unless the rules let `check` make these writes ([{segments, stored}], values in
  // stored form) at `base`, at time `now`, as one write.
  mustWrite(check, base, writes, now) {
    if (check === undefined) return;
    if (this.shutOut(check) || !this.rules.mayWrite(check, this.tree.root, base, writes, now)) {
      throw new DbError(401, 'Permission denied');
    }
  }

  // PUT, POST and DELETE: `value` is the value as written (null deletes). `condition` (the
  // If-Match check) runs once the rules allow the write, so a refused writer learns nothing.
  writeOne(check, segments, value, condition = () => {}) {
    const prepared = this.tree.prepareSet(segments, value);
    this.mustWrite(check, segments, [prepared], prepared.time);
    condition();
    const done = this.hub.prepare('put', segments, [segments]);
    const written = this.tree.applySet(prepared);
    done();
    return written;
  }

  databaseUnchecked(method, url, body, headers) {
    if (method === 'OPTIONS') {
      return {
        status: 200,
        body: null,
        headers: {
          'Access-Control-Allow-Methods': 'GET, PUT, POST, PATCH, DELETE, OPTIONS',
          'Access-Control-Allow-Headers': 'Content-Type, X-Firebase-ETag, If-Match, X-HTTP-Method-Override, Cache-Control, Last-Event-ID',
          'Access-Control-Max-Age': '3600',
        },
      };
    }
    if (!url.pathname.endsWith('.json')) throw new DbError(404, 'Not Found. Addresses of the database end in ".json".');
    const segments = parsePath(url.pathname.slice(0, -'.json'.length));
    const params = url.searchParams;
    const print = params.get('print');
    if (print !== null && print !== 'pretty' && print !== 'silent') {
      throw new DbError(400, "print must be either 'pretty' or 'silent'");
    }
    const wantEtag = String(headers['x-firebase-etag'] || '').toLowerCase() === 'true';
    const ifMatch = headers['if-match'];

    const parseBody = () => {
      try {
        return JSON.parse(body);
      } catch {
        throw new DbError(400, BAD_JSON);
      }
    };
    const answer = (status, value, extraHeaders = {}) => {
      const h = { ...extraHeaders };
      if (wantEtag) h.ETag = etagOf(this.tree.get(segments));
      if (print === 'silent') return { status: 204, body: null, headers: h };
      return { status, body: print === 'pretty' ? JSON.stringify(value, null, 2) : JSON.stringify(value), headers: h };
    };
    const checkIfMatch = () => {
      if (ifMatch === undefined) return;
      const current = this.tree.get(segments);
      const etag = etagOf(current);
      if (ifMatch !== etag) {
        throw Object.assign(new DbError(412, 'ETag mismatch'), { current, etag });
      }
    };

    try {
      switch (method) {
        case 'GET':
        case 'HEAD': {
          this.mustRead(this.authenticate(url), segments);
          if (params.get('shallow') === 'true') {
            if (hasQuery(params)) throw new DbError(400, 'Mixing shallow and query parameters is not supported');
            return answer(200, this.tree.get(segments, { shallow: true }));
          }
          let value = this.tree.get(segments);
          if (hasQuery(params)) value = applyQuery(value, params, segments);
          return answer(200, value);
        }
        case 'PUT': {
          const check = this.authenticate(url);
          const value = parseBody();
          return answer(200, this.writeOne(check, segments, value, checkIfMatch));
        }
        case 'POST': {
          const check = this.authenticate(url);
          const value = parseBody();
          const name = this.nextPushId();
          this.writeOne(check, segments.concat([name]), value);
          return answer(200, { name });
        }
        case 'PATCH': {
          const check = this.authenticate(url);
          const value = parseBody();
          if (!isPlainObject(value)) throw new DbError(400, 'Invalid data; couldn\'t parse JSON object. A PATCH body must be an object.');
          const prepared = this.tree.prepareUpdate(segments, value);
          // An update that names no path changes nothing, but still needs leave to write there.
          const writes = prepared.writes.map((w) => ({ segments: w.target, stored: w.stored }));
          this.mustWrite(check, segments, writes, prepared.time);
          const done = this.hub.prepare('patch', segments, prepared.writes.map((w) => w.target));
          const echo = this.tree.applyUpdate(prepared);
          done();
          return answer(200, echo);
        }
        case 'DELETE': {
          const check = this.authenticate(url);
          this.writeOne(check, segments, null, checkIfMatch);
          return answer(200, null);
        }
        default:
          throw new DbError(405, `Method ${method} is not supported.`);
      }
    } catch (err) {
      if (err instanceof DbError && err.status === 412) {
        // The service answers a failed conditional write with the current value and its ETag.
        return { status: 412, body: JSON.stringify(err.current), headers: { ETag: err.etag } };
      }
      throw err;
    }
  }
}

function parseArgs(argv) {
  const opts = { port: 0, host: '127.0.0.1', open: false, rules: null, data: null, verbose: false, exitOnStdinClose: false, requestLog: true };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') opts.port = Number(value());
    else if (a === '--host') opts.host = value();
    else if (a === '--open') opts.open = true;
    else if (a === '--rules') opts.rules = value();
    else if (a === '--data') opts.data = value();
    else if (a === '--verbose') opts.verbose = true;
    else if (a === '--exit-on-stdin-close') opts.exitOnStdinClose = true;
    else if (a === '--no-request-log') opts.requestLog = false;
    else if (a === '--help' || a === '-h') {
      process.stdout.write('usage: node server.js [--port N] [--host H] [--open | --rules FILE] [--data FILE] [--verbose] [--exit-on-stdin-close] [--no-request-log]\n');
      process.exit(0);
    } else throw new Error(`unknown argument ${a}`);
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error('--port must be 0..65535');
  if (opts.open && opts.rules !== null) throw new Error('--open and --rules exclude each other');
  return opts;
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`db-standin: ${err.message}\n`);
    process.exit(2);
  }
  let rules = null;
  try {
    if (!opts.open) rules = Rules.fromFile(opts.rules || undefined);
  } catch (err) {
    if (!(err instanceof RulesFileError)) throw err;
    process.stderr.write(`db-standin: ${err.message}\n`);
    process.exit(2);
  }
  const standin = new Standin({ open: opts.open, rules, verbose: opts.verbose, requestLog: opts.requestLog });
  if (opts.data) standin.tree.replaceAll(JSON.parse(fs.readFileSync(opts.data, 'utf8')));
  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    const force = setTimeout(() => process.exit(0), 2000);
    force.unref();
    standin.close().then(() => process.exit(0));
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (opts.exitOnStdinClose) {
    // The process that started us holds the other end of stdin; when it goes away, so do we.
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
  try {
    const url = await standin.listen(opts.port, opts.host);
    process.stdout.write(`db-standin listening on ${url}\n`);
  } catch (err) {
    process.stderr.write(`db-standin: cannot listen on ${opts.host}:${opts.port}: ${err.message}\n`);
    process.exit(1);
  }
}

if (require.main === module) main();

module.exports = { Standin, parseArgs, pathString };
