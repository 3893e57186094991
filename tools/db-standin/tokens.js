'use strict';
// ID tokens of the Firebase Authentication emulator: unsigned JWTs ("alg": "none"), written as
// base64url(header) "." base64url(payload) "." with an empty signature. The payload names the
// account in `user_id` (and `sub`) and carries `iat` and `exp` in seconds since the epoch.

const BASE64URL = /^[A-Za-z0-9_-]*={0,2}$/;

function decodePart(part) {
  if (part.length === 0 || !BASE64URL.test(part)) return undefined;
  try {
    const value = JSON.parse(Buffer.from(part, 'base64url').toString('utf8'));
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

// Returns {ok: true, uid, claims} or {ok: false, error} with the service's error text.
// `nowMs` is the current time in ms.
function checkIdToken(token, nowMs = Date.now()) {
  const unparsable = { ok: false, error: 'Could not parse auth token.' };
  if (typeof token !== 'string' || token.length === 0) return unparsable;
  const parts = token.split('.');
  if (parts.length !== 3) return unparsable;
  const header = decodePart(parts[0]);
  const claims = decodePart(parts[1]);
  if (!header || !claims) return unparsable;
  // Only the emulator's unsigned tokens can be checked here; a signed token has a signature part.
  if (header.alg !== 'none' || parts[2] !== '') return unparsable;
  const uid = typeof claims.user_id === 'string' && claims.user_id !== '' ? claims.user_id : claims.sub;
  if (typeof uid !== 'string' || uid === '') return unparsable;
  if (typeof claims.exp !== 'number' || !Number.isFinite(claims.exp)) return unparsable;
  if (claims.exp * 1000 <= nowMs) return { ok: false, error: 'Auth token is expired' };
  return { ok: true, uid, claims };
}

// Makes an emulator-style token (for tests and tools). `lifetimeS` may be negative.
function makeEmulatorToken(uid, { lifetimeS = 3600, nowMs = Date.now(), projectId = 'demo-farwick', extra = {} } = {}) {
  const iat = Math.floor(nowMs / 1000);
  const header = { alg: 'none', typ: 'JWT' };
  const payload = {
    iss: `https://securetoken.google.com/${projectId}`,
    aud: projectId,
    auth_time: iat,
    user_id: uid,
    sub: uid,
    iat,
    exp: iat + lifetimeS,
    firebase: { identities: {}, sign_in_provider: 'password' },
    ...extra,
  };
  const enc = (v) => Buffer.from(JSON.stringify(v), 'utf8').toString('base64url');
  return `${enc(header)}.${enc(payload)}.`;
}

module.exports = { checkIdToken, makeEmulatorToken };
