'use strict';
// The database's security rules, evaluated by the rules simulator `targaryen` (a development
// tool, pinned in tools/package.json): its parser, its rule tree and its judgement of reads and
// writes, given the stand-in's own data.
//
// The simulator's own data store copies a whole node on every write (and building it from the
// tree costs time in proportion to the data: milliseconds with thousands of messages), so the
// simulator is handed views instead: `data` reads the stand-in's stored tree as it is, `newData`
// the same tree with the write laid over it. A view only looks at what a rule asks for.

const fs = require('node:fs');
const path = require('node:path');
const targaryen = requireSimulator();

function requireSimulator() {
  try {
    return require('targaryen');
  } catch (err) {
    if (err.code !== 'MODULE_NOT_FOUND') throw err;
    process.stderr.write('db-standin: the rules simulator (targaryen) is not installed: run "npm ci" in tools/\n');
    process.exit(2);
  }
}

const DEFAULT_RULES_FILE = path.resolve(__dirname, '..', '..', 'database.rules.json');

// The simulator's snapshot class (what rules see as data, newData and root); it is not exported.
const RuleDataSnapshot = Object.getPrototypeOf(targaryen.database({ rules: {} }).snapshot('/')).constructor;

class RulesFileError extends Error {}

// The text of a rules file -> its rule set; throws RulesFileError naming the file.
// The first name written twice in one object of a JSON text, as a path ("rules/$conversation"), or
// ''. JSON.parse keeps the last of two and drops the other's rules without a word.
function repeatedName(text) {
  const frames = []; // {keys: Set, key: the name being read or last read, expectKey}
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      const top = frames[frames.length - 1];
      if (top && top.expectKey) {
        const name = JSON.parse(text.slice(i, j + 1));
        if (top.keys.has(name)) return [...frames.slice(0, -1).map((f) => f.key), name].filter((k) => k !== null).join('/');
        top.keys.add(name);
        top.key = name;
        top.expectKey = false;
      }
      i = j;
    } else if (c === '{') frames.push({ keys: new Set(), key: null, expectKey: true });
    else if (c === '[') frames.push({ keys: null, key: null, expectKey: false });
    else if (c === '}' || c === ']') frames.pop();
    else if (c === ',' && frames.length && frames[frames.length - 1].keys) frames[frames.length - 1].expectKey = true;
  }
  return '';
}

function parseRules(file, text) {
  let definition;
  try {
    definition = JSON.parse(text);
  } catch (err) {
    throw new RulesFileError(`${file}: not JSON: ${err.message}`);
  }
  const repeated = repeatedName(text);
  if (repeated) throw new RulesFileError(`${file}: not valid rules: ${repeated} is written twice (only the last would count)`);
  try {
    return targaryen.ruleset(definition);
  } catch (err) {
    throw new RulesFileError(`${file}: not valid rules: ${err.message}`);
  }
}

function loadRulesFile(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    throw new RulesFileError(`${file}: cannot be read: ${err.message}`);
  }
  return parseRules(file, text);
}

function isObject(v) {
  return v !== null && typeof v === 'object';
}

function storedChild(stored, key) {
  return isObject(stored) && Object.prototype.hasOwnProperty.call(stored, key) ? stored[key] : null;
}

function clone(v) {
  return isObject(v) ? JSON.parse(JSON.stringify(v)) : v;
}

// The writes of one request as a tree of path segments: {set, value, children: Map}.
function writeTrie(writes) {
  const root = { set: false, value: null, children: new Map() };
  for (const w of writes) {
    let n = root;
    for (const s of w.segments) {
      if (!n.children.has(s)) n.children.set(s, { set: false, value: null, children: new Map() });
      n = n.children.get(s);
    }
    n.set = true;
    n.value = w.stored;
  }
  return root;
}

// One node of the data as the simulator's data nodes are read ($child, $value, $isNull,
// $isPrimitive, $priority, $walk): `base` is the stored node (stored form: no nulls, no empty
// objects, no arrays), `trie` the writes laid over it (null: none). Its fields are enumerable,
// which the simulator's hasChildren() counts for a node that is not a primitive.
class View {
  constructor(base, trie) {
    this.base = trie && trie.set ? trie.value : base;
    this.trie = trie && !trie.set ? trie : null;
  }

  child(key) {
    const t = this.trie && this.trie.children.get(key);
    return new View(storedChild(this.base, key), t || null);
  }

  $child(p) {
    let n = this;
    for (const s of String(p).split('/')) if (s !== '') n = n.child(s);
    return n;
  }

  keys() {
    const own = isObject(this.base) ? Object.keys(this.base) : [];
    if (!this.trie) return own;
    const all = new Set(own);
    for (const k of this.trie.children.keys()) all.add(k);
    return [...all].filter((k) => !this.child(k).$isNull());
  }

  $isNull() {
    if (!this.trie) return this.base === null;
    for (const k of this.trie.children.keys()) if (!this.child(k).$isNull()) return false;
    // The writes leave it empty unless a child they do not touch remains.
    return !(isObject(this.base) && Object.keys(this.base).some((k) => !this.trie.children.has(k)));
  }

  $isPrimitive() {
    return this.trie ? this.$isNull() : !isObject(this.base);
  }

  $value() {
    if (!this.trie) return clone(this.base);
    if (this.$isNull()) return null;
    const out = {};
    for (const k of this.keys()) out[k] = this.child(k).$value();
    return out;
  }

  $priority() {
    return undefined;
  }

  // Calls cb(path, parentPath, key) for every node below; a true answer skips that node's own.
  $walk(at, cb) {
    for (const k of this.keys()) {
      const p = at ? `${at}/${k}` : k;
      if (!cb(p, at, k)) this.child(k).$walk(p, cb);
    }
  }
}

// The face of a database the simulator's rule set judges against.
class DataSide {
  constructor(root, auth, now) {
    this.root = root;
    this.auth = auth;
    this.timestamp = now;
    this.debug = false;
  }

  snapshot(p) {
    return new RuleDataSnapshot(this.root, p || '/');
  }

  walk(p, cb) {
    this.root.$child(p).$walk(p, (nodePath) => cb(this.snapshot(nodePath)));
  }
}

// What the rules see as `auth`: null when signed out, else the uid, provider and claims.
function authOf(check) {
  if (!check) return null;
  const claims = check.claims || {};
  const provider = claims.firebase && claims.firebase.sign_in_provider;
  return { uid: check.uid, provider: provider || 'anonymous', token: claims };
}

class Rules {
  constructor(ruleset) {
    this.ruleset = ruleset;
  }

  static fromFile(file = DEFAULT_RULES_FILE) {
    return new Rules(loadRulesFile(file));
  }

  // `stored`: the stand-in's tree (stored form) as it is now.
  mayRead(check, stored, segments, now) {
    const data = new DataSide(new View(stored, null), authOf(check), now);
    return this.ruleset.tryRead(segments.join('/'), data, { now }).allowed;
  }

  // One write at `base`, or several judged as one (a multi-path update): `writes` is
  // [{segments, stored}] with absolute segments below `base` and values already in stored form
  // (server values resolved; null deletes), made at time `now`.
  mayWrite(check, stored, base, writes, now) {
    const auth = authOf(check);
    const data = new DataSide(new View(stored, null), auth, now);
    const newData = new DataSide(new View(stored, writeTrie(writes)), auth, now);
    if (writes.length === 0) return this.ruleset.tryWrite(base.join('/'), data, newData, null).allowed;
    return writes.every((w) => this.ruleset.tryWrite(w.segments.join('/'), data, newData, w.stored).allowed);
  }
}

module.exports = { Rules, RulesFileError, parseRules, loadRulesFile, DEFAULT_RULES_FILE };
