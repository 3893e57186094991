'use strict';
// Event streams: GET with `Accept: text/event-stream` keeps the answer open and sends the listened
// node's value, then every change to it, as server-sent events:
//
//   event: put\ndata: {"path":"/","data":<value>}\n\n
//
// Paths in events are relative to the listened node. Also `keep-alive` (data null) every
// keepaliveMs, `auth_revoked` when the listener's token is no longer good and `cancel` when the
// rules no longer let it read; both end the stream. Test knobs (stall, cut, redirect, …) act here.

const DEFAULT_KEEPALIVE_MS = 30_000;
const AUTH_CHECK_MS = 200;

function isPrefix(prefix, segs) {
  if (prefix.length > segs.length) return false;
  for (let i = 0; i < prefix.length; i++) if (prefix[i] !== segs[i]) return false;
  return true;
}

function relPath(segs, base) {
  return '/' + segs.slice(base.length).join('/');
}

function eventText(name, data) {
  return `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
}

function wantsEventStream(headers) {
  return String(headers.accept || '').toLowerCase().includes('text/event-stream');
}

class Stream {
  constructor(hub, { id, segments, token, uid, res, conn, openedMs, meter }) {
    Object.assign(this, { hub, id, segments, token, uid, res, conn, openedMs, meter });
    this.stalledUntil = 0; // ms since epoch; Infinity: until cleared
    this.stallTimer = null;
    this.queue = []; // texts held back while stalled; null marks the end of the stream
    this.ending = false;
    this.keepalive = null;
  }

  get stalled() {
    return this.stalledUntil > 0;
  }

  startKeepalive(ms) {
    if (this.keepalive) clearInterval(this.keepalive);
    this.keepalive = setInterval(() => {
      // A stalled connection sends nothing, keep-alives included.
      if (!this.stalled && !this.ending) this.write(eventText('keep-alive', null));
    }, ms);
    this.keepalive.unref();
  }

  write(text) {
    if (this.res.destroyed || this.res.writableEnded) return;
    this.res.write(text);
    this.meter.flush();
  }

  send(name, data) {
    if (this.ending) return;
    const text = eventText(name, data);
    if (this.stalled) this.queue.push(text);
    else this.write(text);
  }

  // Sends one last event, then closes the answer (as the service does for auth_revoked/cancel).
  finish(name, data) {
    if (this.ending) return;
    this.send(name, data);
    this.ending = true;
    if (this.stalled) this.queue.push(null);
    else this.end();
  }

  end() {
    this.ending = true;
    this.stopTimers();
    if (!this.res.destroyed && !this.res.writableEnded) this.res.end(() => this.meter.flush());
  }

  cut() {
    this.ending = true;
    this.stopTimers();
    this.res.destroy();
  }

  stall(ms) {
    if (this.stallTimer) clearTimeout(this.stallTimer);
    this.stallTimer = null;
    if (ms === null) {
      this.stalledUntil = Infinity;
      return;
    }
    this.stalledUntil = Date.now() + ms;
    this.stallTimer = setTimeout(() => this.release(), ms);
    this.stallTimer.unref();
  }

  release() {
    if (this.stallTimer) clearTimeout(this.stallTimer);
    this.stallTimer = null;
    this.stalledUntil = 0;
    const queued = this.queue;
    this.queue = [];
    for (const text of queued) {
      if (text === null) {
        this.end();
        return;
      }
      this.write(text);
    }
  }

  stopTimers() {
    if (this.keepalive) clearInterval(this.keepalive);
    if (this.stallTimer) clearTimeout(this.stallTimer);
    this.keepalive = null;
    this.stallTimer = null;
  }
}

class StreamHub {
  // `standin` gives: tree, open, checkToken(token), mayRead(check, segs), now().
  constructor(standin) {
    this.standin = standin;
    this.streams = new Map();
    this.nextId = 1;
    this.authTimer = null;
    this.resetKnobs();
  }

  resetKnobs() {
    this.keepaliveMs = DEFAULT_KEEPALIVE_MS;
    this.redirectsLeft = 0;
  }

  // Answers a stream request that passed the redirect and fault checks; `segments` already
  // parsed, `check` the token check ({uid} or null when auth is off). Returns the status sent.
  open(res, { segments, token, uid, conn, meter }) {
    const value = this.standin.tree.get(segments);
    res.writeHead(200, {
      'Content-Type': 'text/event-stream; charset=utf-8',
      'Cache-Control': 'no-cache',
      'Access-Control-Allow-Origin': '*',
    });
    res.flushHeaders();
    const s = new Stream(this, { id: this.nextId++, segments, token, uid, res, conn, openedMs: this.standin.now(), meter });
    this.streams.set(s.id, s);
    s.write(eventText('put', { path: '/', data: value }));
    s.startKeepalive(this.keepaliveMs);
    res.on('close', () => {
      s.stopTimers();
      s.ending = true;
      meter.flush();
      this.streams.delete(s.id);
      if (this.streams.size === 0 && this.authTimer) {
        clearInterval(this.authTimer);
        this.authTimer = null;
      }
    });
    if (!this.authTimer && !this.standin.open) {
      this.authTimer = setInterval(() => this.checkAuth(), AUTH_CHECK_MS);
      this.authTimer.unref();
    }
    return 200;
  }

  // Ends the streams whose token went bad (auth_revoked) or whose reader the rules shut out
  // (cancel), as the service does.
  checkAuth() {
    if (this.standin.open) return;
    for (const s of this.streams.values()) {
      if (s.ending) continue;
      const check = this.standin.checkToken(s.token);
      if (!check.ok) s.finish('auth_revoked', 'credential is no longer valid');
      else if (!this.standin.mayRead(check, s.segments)) s.finish('cancel', 'Permission denied');
    }
  }

  // Called before a write; returns the function to call once it is done, which sends the events.
  // kind 'put': one target; kind 'patch': a base and its targets (keys relative to the base).
  prepare(kind, base, targets) {
    const before = new Map();
    for (const s of this.streams.values()) {
      // Only a write above the listened node may leave it unchanged; remember it to compare.
      if (targets.some((t) => t.length < s.segments.length && isPrefix(t, s.segments))) {
        before.set(s, JSON.stringify(this.standin.tree.get(s.segments)));
      }
    }
    return () => {
      for (const s of this.streams.values()) this.eventsFor(s, kind, base, targets, before);
    };
  }

  eventsFor(s, kind, base, targets, before) {
    const tree = this.standin.tree;
    const L = s.segments;
    const wholeNode = () => {
      const value = tree.get(L);
      if (before.has(s) && before.get(s) === JSON.stringify(value)) return; // untouched
      s.send('put', { path: '/', data: value });
    };
    if (kind === 'put') {
      const [t] = targets;
      if (isPrefix(L, t)) s.send('put', { path: relPath(t, L), data: tree.get(t) });
      else if (isPrefix(t, L)) wholeNode();
      return;
    }
    if (isPrefix(L, base)) {
      // A multi-path update at or below the node: one patch with the named children merged.
      const data = {};
      for (const t of targets) data[t.slice(base.length).join('/')] = tree.get(t);
      s.send('patch', { path: relPath(base, L), data });
      return;
    }
    if (!isPrefix(base, L)) return;
    // The update was made above the node: it either covers the node or writes inside it.
    if (targets.some((t) => isPrefix(t, L))) {
      wholeNode();
      return;
    }
    const inside = targets.filter((t) => isPrefix(L, t));
    if (inside.length === 0) return;
    const data = {};
    for (const t of inside) data[t.slice(L.length).join('/')] = tree.get(t);
    s.send('patch', { path: '/', data });
  }

  // ---- knobs ----------------------------------------------------------------------------------

  list() {
    return [...this.streams.values()].map((s) => ({
      id: s.id,
      path: '/' + s.segments.join('/'),
      uid: s.uid,
      conn: s.conn,
      opened_ms: s.openedMs,
      stalled: s.stalled,
    }));
  }

  cutAll() {
    const n = this.streams.size;
    for (const s of [...this.streams.values()]) s.cut();
    return n;
  }

  closeAll() {
    for (const s of [...this.streams.values()]) s.end();
  }

  revokeAll() {
    const n = this.streams.size;
    for (const s of [...this.streams.values()]) s.finish('auth_revoked', 'credential is no longer valid');
    return n;
  }

  stallAll(ms) {
    for (const s of this.streams.values()) s.stall(ms);
    return this.streams.size;
  }

  releaseAll() {
    for (const s of [...this.streams.values()]) s.release();
  }

  setKeepalive(ms) {
    this.keepaliveMs = ms;
    for (const s of this.streams.values()) s.startKeepalive(ms);
  }

  // Consumes one of the redirects a test asked for; true when this request is to be redirected.
  takeRedirect() {
    if (this.redirectsLeft <= 0) return false;
    this.redirectsLeft -= 1;
    return true;
  }
}

module.exports = { StreamHub, wantsEventStream, eventText, DEFAULT_KEEPALIVE_MS };
