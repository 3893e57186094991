'use strict';
// The database's security rules, evaluated by the rules simulator `targaryen` (a development
// tool, pinned in tools/package.json) against a copy of the data that it keeps itself.
//
// The simulator judges a write against the whole tree. Building that tree anew for every request
// costs time in proportion to the data (milliseconds with thousands of messages), so one
// immutable copy is kept and moved forward by each allowed write: the simulator's own write
// shares every untouched node with the copy before it.

const fs = require('node:fs');
const path = require('node:path');
const targaryen = require('targaryen');

const DEFAULT_RULES_FILE = path.resolve(__dirname, '..', '..', 'database.rules.json');

class RulesFileError extends Error {}

// The text of a rules file -> its definition; throws RulesFileError naming the file.
function parseRules(file, text) {
  let definition;
  try {
    definition = JSON.parse(text);
  } catch (err) {
    throw new RulesFileError(`${file}: not JSON: ${err.message}`);
  }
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

// `segments` -> the simulator's path ("" is the root).
function simPath(segments) {
  return segments.join('/');
}

// What the rules see as `auth`: null when signed out, else the uid, provider and claims.
function authOf(check) {
  if (!check) return null;
  const claims = check.claims || {};
  const provider = claims.firebase && claims.firebase.sign_in_provider;
  return { uid: check.uid, provider: provider || 'anonymous', token: claims };
}

class Rules {
  // `ruleset`: from parseRules/loadRulesFile. `stored`: the tree's stored form (or null).
  constructor(ruleset, stored = null) {
    this.ruleset = ruleset;
    this.reset(stored);
  }

  static fromFile(file = DEFAULT_RULES_FILE) {
    return new Rules(loadRulesFile(file));
  }

  // The tree was replaced other than by a judged write (test set-up, --data).
  reset(stored) {
    this.db = targaryen.database(this.ruleset, stored);
  }

  mayRead(check, segments, now) {
    return this.db.as(authOf(check)).read(simPath(segments), { now }).allowed;
  }

  // A PUT/POST/DELETE of an already normalized value (server values resolved; null deletes),
  // at time `now`. Returns {allowed, commit}: call commit() once the write is made.
  judgeWrite(check, segments, stored, now) {
    const result = this.db.as(authOf(check)).write(simPath(segments), stored, { now });
    return this.outcome(result);
  }

  // A multi-path update: `writes` [{target: segments, stored}], judged as one write.
  judgeUpdate(check, base, writes, now) {
    const patch = {};
    for (const w of writes) patch[w.target.slice(base.length).join('/')] = w.stored;
    const result = this.db.as(authOf(check)).update(simPath(base), patch, { now });
    return this.outcome(result);
  }

  outcome(result) {
    if (!result.allowed) return { allowed: false, commit: () => {} };
    const next = result.newDatabase.root;
    return {
      allowed: true,
      commit: () => {
        this.db = this.db.with({ data: next });
      },
    };
  }
}

module.exports = { Rules, RulesFileError, parseRules, loadRulesFile, DEFAULT_RULES_FILE };
