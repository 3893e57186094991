'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { Tree, DbError, parsePath, toOutput } = require('../tree');

const tree = (now = () => 42) => new Tree(now);

test('set and get, missing nodes are null', () => {
  const t = tree();
  assert.equal(t.get(['a']), null);
  t.set(['a', 'b'], { c: 1, d: 'x', e: true });
  assert.deepEqual(t.get([]), { a: { b: { c: 1, d: 'x', e: true } } });
  assert.equal(t.get(['a', 'b', 'd']), 'x');
  assert.equal(t.get(['a', 'b', 'd', 'deeper']), null);
});

test('writing null or an empty object removes the node and empty parents vanish', () => {
  const t = tree();
  t.set(['a', 'b', 'c'], 1);
  t.set(['a', 'x'], 2);
  t.set(['a', 'b', 'c'], null);
  assert.deepEqual(t.get([]), { a: { x: 2 } });
  t.set(['a', 'x'], {});
  assert.equal(t.get([]), null);
  t.set(['k'], { n: null, m: {}, o: { p: null } });
  assert.equal(t.get([]), null);
});

test('a leaf on the way is replaced by an object', () => {
  const t = tree();
  t.set(['a'], 5);
  t.set(['a', 'b'], 6);
  assert.deepEqual(t.get([]), { a: { b: 6 } });
});

test('array-like nodes come back as arrays with null gaps', () => {
  const t = tree();
  t.set(['arr'], ['a', 'b', 'c']);
  assert.deepEqual(t.get(['arr']), ['a', 'b', 'c']);
  t.set(['arr', '1'], null);
  assert.deepEqual(t.get(['arr']), ['a', null, 'c']);
  // largest key 4 < 2 * 3 -> array with gaps
  assert.deepEqual(toOutput({ 0: 'a', 2: 'b', 4: 'c' }), ['a', null, 'b', null, 'c']);
  // largest key 5 < 2 * 3 -> still an array; 6 >= 2 * 3 -> object
  assert.deepEqual(toOutput({ 0: 'a', 2: 'b', 5: 'c' }), ['a', null, 'b', null, null, 'c']);
  assert.deepEqual(toOutput({ 0: 'a', 2: 'b', 6: 'c' }), { 0: 'a', 2: 'b', 6: 'c' });
  // keys that are not array indexes -> object
  assert.deepEqual(toOutput({ '01': 'a', 1: 'b' }), { '01': 'a', 1: 'b' });
  assert.deepEqual(toOutput({ 1: 'b' }), [null, 'b']);
  // nested
  t.set(['n'], { list: [[1, 2], { x: [true] }] });
  assert.deepEqual(t.get(['n']), { list: [[1, 2], { x: [true] }] });
  // nulls inside written arrays are dropped, so the array closes up only at the end
  t.set(['m'], [1, null, 3]);
  assert.deepEqual(t.get(['m']), [1, null, 3]);
  t.set(['e'], [null, null]);
  assert.equal(t.get(['e']), null);
});

test('children come back in key order: integers first, then strings', () => {
  const t = tree();
  t.set(['o'], { b: 1, 10: 2, a: 3, 9: 4, '-P': 5, Z: 6 });
  assert.deepEqual(Object.keys(t.get(['o'])), ['9', '10', '-P', 'Z', 'a', 'b']);
});

test('server timestamps anywhere in a value', () => {
  const t = tree(() => 1700000000123);
  const written = t.set(['s'], { at: { '.sv': 'timestamp' }, deep: { list: [{ '.sv': 'timestamp' }] } });
  assert.deepEqual(written, { at: 1700000000123, deep: { list: [1700000000123] } });
  assert.deepEqual(t.get(['s']), written);
});

test('every server timestamp of one write is one instant, each write its own', () => {
  let clock = 1000;
  const t = tree(() => clock++); // a millisecond passes with every reading
  const put = t.set(['s'], { a: { '.sv': 'timestamp' }, b: [{ '.sv': 'timestamp' }] });
  assert.equal(put.a, put.b[0]);
  const patched = t.update([], { 'x/at': { '.sv': 'timestamp' }, 'y/at': { '.sv': 'timestamp' } });
  assert.equal(patched['x/at'], patched['y/at']);
  assert.ok(patched['x/at'] > put.a);
});

test('server increments add to the value already there', () => {
  const t = tree();
  assert.equal(t.set(['c'], { '.sv': { increment: 2 } }), 2);
  assert.equal(t.set(['c'], { '.sv': { increment: 3.5 } }), 5.5);
  t.set(['c'], 'text');
  assert.equal(t.set(['c'], { '.sv': { increment: 1 } }), 1);
  t.update([], { 'p/q': { '.sv': { increment: 1 } } });
  t.update([], { 'p/q': { '.sv': { increment: 1 } } });
  assert.equal(t.get(['p', 'q']), 2);
});

test('unknown server values and bad keys are refused with 400 and change nothing', () => {
  const t = tree();
  t.set(['keep'], 1);
  for (const bad of [{ '.sv': 'nope' }, { '.sv': { multiply: 2 } }, { a: { '.sv': 'timestamp', b: 1 } }, { 'a.b': 1 }, { 'a/b': 1 }, { 'a[': 1 }, { 'a\u0001': 1 }, { '': 1 }, { x: { $y: 1 } }]) {
    assert.throws(() => t.set(['w'], bad), (e) => e instanceof DbError && e.status === 400, JSON.stringify(bad));
  }
  assert.deepEqual(t.get([]), { keep: 1 });
});

test('update writes multi-path children all or nothing', () => {
  const t = tree();
  t.set(['r'], { a: 1, b: { c: 2, d: 3 } });
  const echo = t.update(['r'], { a: 10, 'b/c': null, 'b/e': { f: { '.sv': 'timestamp' } } });
  assert.deepEqual(echo, { a: 10, 'b/c': null, 'b/e': { f: 42 } });
  assert.deepEqual(t.get(['r']), { a: 10, b: { d: 3, e: { f: 42 } } });
  assert.throws(() => t.update(['r'], { a: 1, 'b/x.y': 2 }), DbError);
  assert.throws(() => t.update(['r'], { b: 1, 'b/c': 2 }), DbError);
  assert.deepEqual(t.get(['r']), { a: 10, b: { d: 3, e: { f: 42 } } });
});

test('paths are percent-decoded and checked', () => {
  assert.deepEqual(parsePath('/sessions/u%201/x'), ['sessions', 'u 1', 'x']);
  assert.deepEqual(parsePath('/'), []);
  assert.deepEqual(parsePath('//a//b/'), ['a', 'b']);
  for (const bad of ['/a%2Fb', '/a%2Eb', '/a$b', '/a#', '/a%5B', '/a%00', '/%E0%A4%A']) {
    assert.throws(() => parsePath(bad), (e) => e.status === 400 && e.message === 'Invalid path: Invalid token in path', bad);
  }
});

test('shallow replaces child objects with true', () => {
  const t = tree();
  t.set([], { a: { b: 1 }, c: 2 });
  assert.deepEqual(t.get([], { shallow: true }), { a: true, c: 2 });
});
