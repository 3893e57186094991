'use strict';
// A local stand-in for the Firebase Realtime Database REST interface, for tests and benchmarks.
//
//   node tools/db-standin/server.js --port 0 [--host 127.0.0.1] [--open] [--data FILE] [--verbose]
//                                   [--exit-on-stdin-close] [--no-request-log]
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

const MAX_BODY = 64 * 1024 * 1024;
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

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

class Standin {
  constructor({ open = false, now = Date.now, verbose = false, requestLog = true } = {}) {
    this.open = open;
    this.requestLog = requestLog;
    this.now = now;
    this.verbose = verbose;
    this.tree = new Tree(now);
    this.nextPushId = makePushIdGenerator(now);
    this.faults = [];
    this.nextFaultId = 1;
    this.requests = [];
    this.connections = 0;
    this.connIds = new WeakMap();
    this.server = http.createServer((req, res) => {
      this.handle(req, res).catch((err) => {
        process.stderr.write(`db-standin: ${err && err.stack ? err.stack : err}\n`);
        if (!res.headersSent) this.send(res, { status: 500, body: jsonError('Internal server error.') });
        else res.destroy();
      });
    });
    // The daemon's client keeps its connections open between polls.
    this.server.keepAliveTimeout = 60_000;
    this.server.headersTimeout = 65_000;
    this.server.on('connection', (socket) => {
      this.connections += 1;
      this.connIds.set(socket, this.connections);
    });
  }

  listen(port, host) {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, () => {
        this.server.off('error', reject);
        const addr = this.server.address();
        const h = addr.family === 'IPv6' || addr.family === 6 ? `[${addr.address}]` : addr.address;
        this.url = `http://${h}:${addr.port}`;
        this.port = addr.port;
        resolve(this.url);
      });
    });
  }

  close() {
    return new Promise((resolve) => {
      this.server.close(() => resolve());
      this.server.closeAllConnections();
    });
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

    const entry = {
      method: req.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      body,
      time_ms: arrival,
      conn: this.connIds.get(req.socket) || 0,
    };
    if (this.requestLog) this.requests.push(entry);
    if (this.verbose) process.stderr.write(`db-standin: ${req.method} ${url.pathname}\n`);

    let method = req.method.toUpperCase();
    const override = req.headers['x-http-method-override'] || url.searchParams.get('x-http-method-override');
    if (method === 'POST' && override) method = String(override).toUpperCase();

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

  // ---- faults -------------------------------------------------------------------------------

  takeFault(method, pathname) {
    const path = normalizeFaultPath(pathname);
    for (const f of this.faults) {
      if (f.remaining === 0) continue;
      if (f.path !== path) continue;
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
        case 'PUT data':
          this.tree.replaceAll(parseBody());
          return ok(this.tree.get([]));
        case 'POST reset':
          this.tree.replaceAll(null);
          this.faults = [];
          this.requests = [];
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

  authorize(url, targets) {
    if (this.open) return;
    const check = checkIdToken(url.searchParams.get('auth'), this.now());
    if (!check.ok) throw new DbError(401, check.error);
    // "sessions": {"$uid": {".read"/".write": "auth != null && auth.uid === $uid"}}
    for (const segs of targets) {
      if (!(segs.length >= 2 && segs[0] === 'sessions' && segs[1] === check.uid)) {
        throw new DbError(401, 'Permission denied');
      }
    }
  }

  databaseUnchecked(method, url, body, headers) {
    if (method === 'OPTIONS') {
      return {
        status: 200,
        body: null,
        headers: {
          'Access-Control-Allow-Methods': 'GET, PUT, POST, PATCH, DELETE, OPTIONS',
          'Access-Control-Allow-Headers': 'Content-Type, X-Firebase-ETag, If-Match, X-HTTP-Method-Override',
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
          this.authorize(url, [segments]);
          if (params.get('shallow') === 'true') {
            if (hasQuery(params)) throw new DbError(400, 'Mixing shallow and query parameters is not supported');
            return answer(200, this.tree.get(segments, { shallow: true }));
          }
          let value = this.tree.get(segments);
          if (hasQuery(params)) value = applyQuery(value, params, segments);
          return answer(200, value);
        }
        case 'PUT': {
          this.authorize(url, [segments]);
          const value = parseBody();
          checkIfMatch();
          return answer(200, this.tree.set(segments, value));
        }
        case 'POST': {
          this.authorize(url, [segments]);
          const value = parseBody();
          const name = this.nextPushId();
          this.tree.set(segments.concat([name]), value);
          return answer(200, { name });
        }
        case 'PATCH': {
          const value = parseBody();
          if (!isPlainObject(value)) throw new DbError(400, 'Invalid data; couldn\'t parse JSON object. A PATCH body must be an object.');
          this.authorize(url, Tree.updateTargets(segments, value));
          return answer(200, this.tree.update(segments, value));
        }
        case 'DELETE': {
          this.authorize(url, [segments]);
          checkIfMatch();
          this.tree.set(segments, null);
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
  const opts = { port: 0, host: '127.0.0.1', open: false, data: null, verbose: false, exitOnStdinClose: false, requestLog: true };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') opts.port = Number(value());
    else if (a === '--host') opts.host = value();
    else if (a === '--open') opts.open = true;
    else if (a === '--data') opts.data = value();
    else if (a === '--verbose') opts.verbose = true;
    else if (a === '--exit-on-stdin-close') opts.exitOnStdinClose = true;
    else if (a === '--no-request-log') opts.requestLog = false;
    else if (a === '--help' || a === '-h') {
      process.stdout.write('usage: node server.js [--port N] [--host H] [--open] [--data FILE] [--verbose] [--exit-on-stdin-close] [--no-request-log]\n');
      process.exit(0);
    } else throw new Error(`unknown argument ${a}`);
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error('--port must be 0..65535');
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
  const standin = new Standin({ open: opts.open, verbose: opts.verbose, requestLog: opts.requestLog });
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
