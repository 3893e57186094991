'use strict';
// The data tree of the stand-in and the realtime database's rules for values, keys and paths.
//
// Stored form: a node is a leaf (string, number, boolean) or a plain object with at least one
// child; there are no arrays, no nulls and no empty objects inside the tree (writing them removes
// the node, and a parent left without children vanishes too). Output form (what GET answers) turns
// an object whose keys are all array indexes, with the largest below twice the number of children,
// into an array with null in the gaps.

class DbError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

const INDEX_KEY = /^(0|[1-9][0-9]*)$/;
const MAX_DEPTH = 32;
const MAX_KEY_BYTES = 768;

// Why a key cannot be used, or null when it can.
function keyProblem(key) {
  if (typeof key !== 'string' || key.length === 0) return 'empty';
  if (Buffer.byteLength(key, 'utf8') > MAX_KEY_BYTES) return 'longer than 768 bytes';
  // eslint-disable-next-line no-control-regex
  if (/[.$#[\]/\u0000-\u001f\u007f]/.test(key)) return "contains '.', '$', '#', '[', ']', '/' or a control character";
  return null;
}

function invalidPath() {
  return new DbError(400, 'Invalid path: Invalid token in path');
}

// Splits a URL path (without `.json`, still percent-encoded) into decoded segments.
function parsePath(rawPath) {
  const segments = [];
  for (const raw of rawPath.split('/')) {
    if (raw === '') continue;
    let seg;
    try {
      seg = decodeURIComponent(raw);
    } catch {
      throw invalidPath();
    }
    if (keyProblem(seg) !== null) throw invalidPath();
    segments.push(seg);
  }
  if (segments.length >= MAX_DEPTH) throw invalidPath();
  return segments;
}

// Splits a key of a PATCH body ("a/b/c") into segments.
function parseUpdateKey(key) {
  const segments = key.split('/').filter((s) => s !== '');
  if (segments.length === 0) throw new DbError(400, 'Invalid data; couldn\'t parse key "' + key + '".');
  for (const s of segments) {
    if (keyProblem(s) !== null) {
      throw new DbError(400, `Invalid data; couldn't parse key beginning at "${key}". Key: "${s}" (keys may not contain '.', '$', '#', '[', ']', '/' or control characters).`);
    }
  }
  return segments;
}

function pathString(segments) {
  return '/' + segments.join('/');
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function clone(v) {
  return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
}

class Tree {
  constructor(now = Date.now) {
    this.root = null; // stored form; null when empty
    this.now = now;
    this.writeTime = null; // the clock reading of the write under way
  }

  // The stored node at `segments`, or null.
  node(segments) {
    let n = this.root;
    for (const s of segments) {
      if (!isPlainObject(n) || !Object.prototype.hasOwnProperty.call(n, s)) return null;
      n = n[s];
    }
    return n;
  }

  // The value at `segments` in output form (null when missing).
  get(segments, { shallow = false } = {}) {
    const n = this.node(segments);
    if (shallow && isPlainObject(n)) {
      const out = {};
      for (const k of Object.keys(n)) out[k] = isPlainObject(n[k]) ? true : n[k];
      return out;
    }
    return toOutput(n);
  }

  // Turns a written value into stored form: server values resolved, keys checked, arrays made
  // objects, nulls and empty objects dropped. `segments` is where it will be written (server
  // increments read the value already there). Returns null when nothing is left.
  normalize(value, segments, depth = segments.length) {
    if (depth > MAX_DEPTH) throw new DbError(400, 'Invalid data; data is nested too deeply (more than 32 levels).');
    if (value === null || value === undefined) return null;
    if (typeof value === 'string') {
      if (Buffer.byteLength(value, 'utf8') > 10 * 1024 * 1024) throw new DbError(400, 'Invalid data; a string is longer than 10 MB.');
      return value;
    }
    if (typeof value === 'number') {
      if (!Number.isFinite(value)) throw new DbError(400, "Invalid data; couldn't parse JSON object, array, or value.");
      return value;
    }
    if (typeof value === 'boolean') return value;
    if (Array.isArray(value)) {
      const obj = {};
      value.forEach((v, i) => {
        obj[String(i)] = v;
      });
      return this.normalize(obj, segments, depth);
    }
    if (isPlainObject(value)) {
      const keys = Object.keys(value);
      if (keys.includes('.sv')) {
        if (keys.length !== 1) throw new DbError(400, 'Invalid data; a server value (".sv") must be the only key of its object.');
        return this.serverValue(value['.sv'], segments);
      }
      if (keys.includes('.value')) {
        // {".value": v, ".priority": p}: priorities are accepted and dropped.
        if (keys.some((k) => k !== '.value' && k !== '.priority')) {
          throw new DbError(400, 'Invalid data; ".value" may only stand beside ".priority".');
        }
        return this.normalize(value['.value'], segments, depth);
      }
      const out = {};
      let any = false;
      for (const k of keys) {
        if (k === '.priority') continue;
        const problem = keyProblem(k);
        if (problem !== null) {
          throw new DbError(400, `Invalid data; invalid key ${JSON.stringify(k)} at ${pathString(segments)}: ${problem}.`);
        }
        const child = this.normalize(value[k], segments.concat([k]), depth + 1);
        if (child !== null) {
          out[k] = child;
          any = true;
        }
      }
      return any ? out : null;
    }
    throw new DbError(400, "Invalid data; couldn't parse JSON object, array, or value.");
  }

  serverValue(kind, segments) {
    if (kind === 'timestamp') return this.writeTime ?? this.now();
    if (isPlainObject(kind) && Object.keys(kind).length === 1 && Object.prototype.hasOwnProperty.call(kind, 'increment')) {
      const by = kind.increment;
      if (typeof by !== 'number' || !Number.isFinite(by)) throw new DbError(400, 'Invalid data; the increment must be a number.');
      const current = this.node(segments);
      return typeof current === 'number' ? current + by : by;
    }
    throw new DbError(400, `Invalid data; unsupported server value ${JSON.stringify(kind)}.`);
  }

  // Replaces the node at `segments` with an already normalized value (null removes it).
  setNormalized(segments, stored) {
    if (segments.length === 0) {
      this.root = stored;
      return;
    }
    if (stored === null) {
      this.remove(segments);
      return;
    }
    if (!isPlainObject(this.root)) this.root = {};
    let n = this.root;
    for (let i = 0; i < segments.length - 1; i++) {
      const s = segments[i];
      if (!isPlainObject(n[s])) n[s] = {};
      n = n[s];
    }
    n[segments[segments.length - 1]] = stored;
  }

  remove(segments) {
    if (segments.length === 0) {
      this.root = null;
      return;
    }
    const chain = [];
    let n = this.root;
    for (let i = 0; i < segments.length - 1; i++) {
      if (!isPlainObject(n) || !Object.prototype.hasOwnProperty.call(n, segments[i])) return;
      chain.push(n);
      n = n[segments[i]];
    }
    if (!isPlainObject(n)) return;
    delete n[segments[segments.length - 1]];
    // Parents left without children vanish.
    chain.push(n);
    for (let i = chain.length - 1; i >= 0; i--) {
      if (Object.keys(chain[i]).length > 0) break;
      if (i === 0) this.root = null;
      else delete chain[i - 1][segments[i - 1]];
    }
  }

  // Every server timestamp of one write is the same instant, as on the service: the clock is read
  // once per write, not once per value (two reads may straddle a millisecond). Returns
  // {result, time}: the rules judge the write at that same instant.
  atOneTime(write) {
    const time = this.now();
    this.writeTime = time;
    try {
      return { result: write(), time };
    } finally {
      this.writeTime = null;
    }
  }

  // PUT, first half: the value in stored form (server values resolved) and the write's time,
  // nothing changed yet.
  prepareSet(segments, value) {
    const { result, time } = this.atOneTime(() => this.normalize(value, segments));
    return { segments, stored: result, time };
  }

  // PUT, second half: returns the written value in output form.
  applySet(prepared) {
    this.setNormalized(prepared.segments, prepared.stored);
    return toOutput(clone(prepared.stored));
  }

  set(segments, value) {
    return this.applySet(this.prepareSet(segments, value));
  }

  // PATCH, first half: `body` is an object of (possibly multi-segment) keys. Returns
  // {writes: [{key, target, stored}], time}, nothing changed yet.
  prepareUpdate(segments, body) {
    if (!isPlainObject(body)) throw new DbError(400, 'Invalid data; the body of a PATCH must be an object.');
    const writes = [];
    for (const key of Object.keys(body)) {
      const target = segments.concat(parseUpdateKey(key));
      if (target.length >= MAX_DEPTH) throw invalidPath();
      writes.push({ key, target });
    }
    // One write may not sit inside another.
    const sorted = writes.map((w) => w.target.join('/')).sort();
    for (let i = 1; i < sorted.length; i++) {
      if (sorted[i] === sorted[i - 1] || sorted[i].startsWith(sorted[i - 1] + '/')) {
        throw new DbError(400, `Invalid data; path /${sorted[i]} is an ancestor of, or the same as, another path in the update.`);
      }
    }
    const { result, time } = this.atOneTime(() =>
      writes.map((w) => ({ ...w, stored: this.normalize(body[w.key], w.target) })));
    return { writes: result, time };
  }

  // PATCH, second half, all or nothing. Returns the body with server values resolved (output
  // form of each written value).
  applyUpdate(prepared) {
    const echo = {};
    for (const w of prepared.writes) {
      this.setNormalized(w.target, clone(w.stored));
      echo[w.key] = toOutput(w.stored);
    }
    return echo;
  }

  update(segments, body) {
    return this.applyUpdate(this.prepareUpdate(segments, body));
  }

  // Test set-up: replaces the whole tree.
  replaceAll(value) {
    this.root = this.atOneTime(() => this.normalize(value, [])).result;
  }
}

// Stored form -> output form (arrays for array-like objects). Returns a fresh value.
function toOutput(n) {
  if (n === null || n === undefined) return null;
  if (!isPlainObject(n)) return n;
  const keys = Object.keys(n);
  if (keys.length > 0 && keys.every((k) => INDEX_KEY.test(k))) {
    let max = -1;
    for (const k of keys) max = Math.max(max, Number(k));
    if (max < 2 * keys.length) {
      const arr = new Array(max + 1).fill(null);
      for (const k of keys) arr[Number(k)] = toOutput(n[k]);
      return arr;
    }
  }
  // Children in the service's key order: integer keys first, ascending, then the rest as strings.
  // (JavaScript objects enumerate index-like keys first anyway; sorting settles the others.)
  keys.sort(compareKeys);
  const out = {};
  for (const k of keys) out[k] = toOutput(n[k]);
  return out;
}

const INT32_KEY = /^-?(0|[1-9][0-9]{0,9})$/;
function intKey(k) {
  if (!INT32_KEY.test(k)) return null;
  const v = Number(k);
  return v >= -2147483648 && v <= 2147483647 ? v : null;
}

function compareKeys(a, b) {
  const ia = intKey(a);
  const ib = intKey(b);
  if (ia !== null && ib !== null) return ia - ib;
  if (ia !== null) return -1;
  if (ib !== null) return 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

module.exports = { Tree, DbError, parsePath, parseUpdateKey, keyProblem, toOutput, pathString, isPlainObject, compareKeys };
