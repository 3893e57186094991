'use strict';
// Push ids as the realtime database makes them: 20 characters, the first 8 encode the time in ms
// (most significant first), the last 12 are random. The alphabet is in ASCII order, so ids sort
// by creation time; within one millisecond the random part of the previous id is reused plus one,
// so ids made by one generator are strictly increasing.

const crypto = require('node:crypto');

const PUSH_CHARS = '-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz';

function encodeTime(ms) {
  const chars = new Array(8);
  let t = ms;
  for (let i = 7; i >= 0; i--) {
    chars[i] = PUSH_CHARS.charAt(t % 64);
    t = Math.floor(t / 64);
  }
  if (t !== 0) throw new Error('push id time out of range');
  return chars.join('');
}

// `now` returns the time in ms; tests may pass their own clock.
function makePushIdGenerator(now = Date.now) {
  let lastTime = -1;
  const lastRand = new Array(12).fill(0);

  return function nextPushId() {
    let time = now();
    if (time < lastTime) time = lastTime; // a clock that steps back must not break the order
    if (time === lastTime) {
      // Same millisecond: add one to the random part, carrying; on overflow move to the next ms.
      let i = 11;
      while (i >= 0 && lastRand[i] === 63) {
        lastRand[i] = 0;
        i--;
      }
      if (i >= 0) {
        lastRand[i]++;
      } else {
        time = lastTime + 1;
        for (let j = 0; j < 12; j++) lastRand[j] = crypto.randomInt(64);
      }
    } else {
      for (let j = 0; j < 12; j++) lastRand[j] = crypto.randomInt(64);
    }
    lastTime = time;
    return encodeTime(time) + lastRand.map((v) => PUSH_CHARS.charAt(v)).join('');
  };
}

// The time in ms that a push id encodes.
function pushIdTime(id) {
  let t = 0;
  for (let i = 0; i < 8; i++) {
    const v = PUSH_CHARS.indexOf(id.charAt(i));
    if (v < 0) throw new Error('not a push id: ' + id);
    t = t * 64 + v;
  }
  return t;
}

module.exports = { PUSH_CHARS, makePushIdGenerator, pushIdTime };
