'use strict';
// The stand-in hands the rules simulator views of its own tree (the write laid over it) instead of
// the simulator's own data store: both must judge every write alike, also with rules that look
// around the written node (root, parent(), hasChildren(), data against newData).
const test = require('node:test');
const assert = require('node:assert/strict');
const targaryen = require('targaryen');
const { Rules, parseRules } = require('../rules');

const RULES = {
  rules: {
    b: {
      $uid: {
        '.read': "auth.uid === $uid && !data.child('locked').exists()",
        '.write': "auth.uid === $uid && root.child('open').val() === true && newData.parent().child('frozen').val() !== $uid",
        box: {
          '.validate': "newData.hasChildren() && (!data.exists() || newData.child('n').val() >= data.child('n').val())",
          n: { '.validate': 'newData.isNumber()' },
          tags: { '.validate': "newData.hasChildren(['a']) || !newData.exists()" },
        },
        pair: { '.validate': "newData.hasChildren(['x', 'y']) && newData.child('x').val() !== newData.child('y').val()" },
        $other: { '.validate': "!newData.isString() || newData.val().length < 5 || root.child('b').child($uid).child('long').exists()" },
      },
    },
  },
};

const TREES = [
  {},
  { open: true },
  { open: true, frozen: 'u1', b: { u1: { box: { n: 3, tags: { a: 1 } } } } },
  { open: true, b: { u1: { box: { n: 3, tags: { a: 1, b: 2 } }, pair: { x: 1, y: 2 }, locked: 1 }, u2: { s: 'x' } } },
  { open: true, b: { u1: { long: true, box: { n: 3 } } } },
  { open: 'yes', b: { u1: { box: { n: 3 } } } },
];

// [path, value] for a write, or [path, {update}] with update: true for a multi-path update.
const WRITES = [
  ['b/u1/box', { n: 4 }],
  ['b/u1/box', { n: 2 }],
  ['b/u1/box', null],
  ['b/u1/box/n', 5],
  ['b/u1/box/n', 1],
  ['b/u1/box/n', 'x'],
  ['b/u1/box/n', null],
  ['b/u1/box/tags/a', null],
  ['b/u1/box/tags/b', null],
  ['b/u1/box/tags', { b: 1 }],
  ['b/u1/pair', { x: 1, y: 1 }],
  ['b/u1/pair', { x: 1, y: 2 }],
  ['b/u1/pair/y', null],
  ['b/u1/pair/x', 2],
  ['b/u1/s', 'short'],
  ['b/u1/s', 'tiny'],
  ['b/u1', { box: { n: 9, tags: { a: 1 } }, s: 'longer one' }],
  ['b/u1', null],
  ['b/u1', { box: { n: 'x', tags: { a: 1 } } }],
  ['', { open: true, b: { u1: { box: { n: 1, tags: { b: 1 } } } } }],
  ['b/u2/s', 'y'],
  ['', { open: true, b: { u1: { s: 'a' } } }],
  ['b/u1', { update: true, 'box/n': 7, 'pair/x': 3, 'pair/y': 4 }],
  ['b/u1', { update: true, 'box/n': 7, 'box/tags': null }],
  ['b/u1', { update: true, 'box/tags/a': null, 'box/tags/b': 3 }],
  ['', { update: true, 'b/u1/s': 'a', 'b/u2/s': 'b' }],
  ['b/u1', { update: true }],
];

const split = (p) => p.split('/').filter((s) => s !== '');

test('views of the tree judge as the simulator does with its own data store', () => {
  const rules = new Rules(parseRules('inline', JSON.stringify(RULES)));
  let compared = 0;
  let allowed = 0;
  for (const tree of TREES) {
    const stored = Object.keys(tree).length === 0 ? null : tree;
    for (const uid of ['u1', 'u2']) {
      const auth = { uid, provider: 'anonymous', token: {} };
      const db = targaryen.database(RULES, stored).as(auth);
      for (const [p, value] of WRITES) {
        let expected;
        let writes;
        if (value && value.update) {
          const patch = { ...value };
          delete patch.update;
          // The simulator lets anyone make an update that names no path; the stand-in asks for
          // leave to write the node as it is.
          expected = Object.keys(patch).length === 0
            ? db.write(p, db.snapshot(p).val(), { now: 1000 }).allowed
            : db.update(p, patch, { now: 1000 }).allowed;
          writes = Object.entries(patch).map(([k, v]) => ({ segments: split(p).concat(split(k)), stored: v }));
        } else {
          expected = db.write(p, value, { now: 1000 }).allowed;
          writes = [{ segments: split(p), stored: value }];
        }
        const got = rules.mayWrite({ uid, claims: {} }, stored, split(p), writes, 1000);
        assert.equal(got, expected, `${uid} writes ${p} = ${JSON.stringify(value)} on ${JSON.stringify(tree)}`);
        compared += 1;
        if (got) allowed += 1;
      }
      for (const p of ['', 'b', 'b/u1', 'b/u1/box', 'b/u2']) {
        assert.equal(rules.mayRead({ uid, claims: {} }, stored, split(p), 1000), db.read(p, { now: 1000 }).allowed, `${uid} reads ${p} on ${JSON.stringify(tree)}`);
      }
    }
  }
  // Both answers occur often enough for the comparison to mean something.
  assert.ok(allowed > 20 && compared - allowed > 20, `${allowed} of ${compared} allowed`);
});
