'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { PUSH_CHARS, makePushIdGenerator, pushIdTime } = require('../pushid');

test('alphabet is in ASCII order', () => {
  assert.equal(PUSH_CHARS.length, 64);
  assert.equal([...PUSH_CHARS].sort().join(''), PUSH_CHARS);
});

test('ids are 20 characters of the alphabet and encode the time most significant first', () => {
  const t = 1797472800887;
  const next = makePushIdGenerator(() => t);
  const id = next();
  assert.equal(id.length, 20);
  for (const c of id) assert.ok(PUSH_CHARS.includes(c), c);
  assert.equal(pushIdTime(id), t);
  // Most significant first: a later time gives a larger prefix.
  const later = makePushIdGenerator(() => t + 64)();
  assert.ok(later.slice(0, 8) > id.slice(0, 8));
  assert.equal(later.slice(0, 7), id.slice(0, 6) + PUSH_CHARS[PUSH_CHARS.indexOf(id[6]) + 1]);
});

test('ids are strictly increasing within one millisecond, reusing the random part plus one', () => {
  const next = makePushIdGenerator(() => 1000);
  const ids = Array.from({ length: 5000 }, () => next());
  for (let i = 1; i < ids.length; i++) {
    assert.ok(ids[i] > ids[i - 1], `${ids[i]} > ${ids[i - 1]}`);
    assert.equal(ids[i].slice(0, 8), ids[0].slice(0, 8));
  }
  const a = ids[0];
  const b = ids[1];
  const last = (s) => PUSH_CHARS.indexOf(s[19]);
  if (last(a) < 63) assert.equal(last(b), last(a) + 1);
});

test('ids keep increasing across milliseconds and when the clock steps back', () => {
  let t = 5000;
  const next = makePushIdGenerator(() => t);
  const ids = [];
  for (const step of [0, 1, 1, 0, -3, 0, 10, -100, 2]) {
    t += step;
    ids.push(next());
  }
  for (let i = 1; i < ids.length; i++) assert.ok(ids[i] > ids[i - 1]);
});

test('ids sort by creation time with the real clock', async () => {
  const next = makePushIdGenerator();
  const ids = [];
  for (let i = 0; i < 50; i++) {
    ids.push(next());
    if (i % 10 === 0) await new Promise((r) => setTimeout(r, 2));
  }
  assert.deepEqual([...ids].sort(), ids);
  assert.equal(new Set(ids).size, ids.length);
});
