// The identity service's REST interface. The refresh token is kept in IndexedDB (session_store.js)
// so a reload stays signed in and the service worker can act for the person; the ID token lives
// only in memory and is renewed before it runs out.
import { clearSession, readSession, sessionFor, writeSession } from './session_store.js';

const RENEW_BEFORE_MS = 5 * 60 * 1000;

const MESSAGES = {
  EMAIL_EXISTS: 'An account with this e-mail address already exists.',
  EMAIL_NOT_FOUND: 'Wrong e-mail address or password.',
  INVALID_PASSWORD: 'Wrong e-mail address or password.',
  INVALID_LOGIN_CREDENTIALS: 'Wrong e-mail address or password.',
  USER_DISABLED: 'This account has been disabled.',
  TOO_MANY_ATTEMPTS_TRY_LATER: 'Too many attempts. Try again later.',
  WEAK_PASSWORD: 'The password must be at least 6 characters.',
  INVALID_EMAIL: 'That is not a valid e-mail address.',
  MISSING_PASSWORD: 'Enter a password.',
  TOKEN_EXPIRED: 'Your session has expired. Sign in again.',
  INVALID_REFRESH_TOKEN: 'Your session has expired. Sign in again.',
  USER_NOT_FOUND: 'Your session has expired. Sign in again.',
};

export class AuthError extends Error {
  constructor(message, code, refused) {
    super(message);
    this.code = code;
    this.refused = refused; // the service said no (as opposed to: could not be reached)
  }
}

function identityBase(config) {
  return config.authEmulatorHost
    ? `http://${config.authEmulatorHost}/identitytoolkit.googleapis.com/v1`
    : 'https://identitytoolkit.googleapis.com/v1';
}

function tokenAddress(config) {
  const host = config.authEmulatorHost ? `http://${config.authEmulatorHost}/securetoken.googleapis.com` : 'https://securetoken.googleapis.com';
  return `${host}/v1/token?key=${encodeURIComponent(config.apiKey)}`;
}

// Where a kept session's first request goes, to connect to it while the page starts.
export function tokenOrigin(config) {
  return new URL(tokenAddress(config)).origin;
}

async function call(url, init) {
  let reply;
  try {
    reply = await fetch(url, { ...init, cache: 'no-store', credentials: 'omit' });
  } catch {
    throw new AuthError('The sign-in service cannot be reached. Check the connection.', 'NETWORK', false);
  }
  let body = null;
  try {
    body = await reply.json();
  } catch {
    body = null;
  }
  if (reply.ok && body) return body;
  const raw = (body && body.error && (body.error.message || body.error)) || `HTTP ${reply.status}`;
  const code = String(raw).split(' : ')[0].trim();
  const refused = reply.status >= 400 && reply.status < 500;
  throw new AuthError(MESSAGES[code] || `The sign-in service said: ${String(raw).slice(0, 200)}`, code, refused);
}

export class Auth extends EventTarget {
  // `renewAhead`: renew the ID token before it runs out (the page, with its stream open); the
  // service worker renews only when it needs one.
  constructor(config, { renewAhead = true } = {}) {
    super();
    this.config = config;
    this.renewAhead = renewAhead;
    this.user = null; // {uid, email}
    this.refreshToken = null;
    this.idToken = null;
    this.expiresAt = 0;
    this.renewing = null;
    this.timer = 0;
  }

  // The kept session of these services, if there is one; true when signed in.
  async restore() {
    let kept = null;
    try {
      kept = await readSession();
    } catch {
      kept = null; // storage unusable: signed out
    }
    if (sessionFor(kept, this.config) && !this.user) {
      this.user = { uid: kept.uid, email: kept.email };
      this.refreshToken = kept.refreshToken;
      // Named with its services from now on (a session moved from localStorage had none).
      if (!kept.apiKey) this.keep();
    }
    return this.signedIn;
  }

  get signedIn() {
    return Boolean(this.user && this.refreshToken);
  }

  async signIn(email, password) {
    return this.passwordCall('accounts:signInWithPassword', email, password);
  }

  async register(email, password) {
    return this.passwordCall('accounts:signUp', email, password);
  }

  async passwordCall(method, email, password) {
    const body = await call(`${identityBase(this.config)}/${method}?key=${encodeURIComponent(this.config.apiKey)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email, password, returnSecureToken: true }),
    });
    this.accept(body.localId, body.email || email, body.idToken, body.refreshToken, body.expiresIn);
  }

  signOut() {
    clearTimeout(this.timer);
    this.user = null;
    this.refreshToken = null;
    this.idToken = null;
    this.expiresAt = 0;
    const cleared = clearSession().catch(() => {});
    this.dispatchEvent(new Event('signedout'));
    return cleared;
  }

  // A token good for at least a few more minutes; `force` renews even so (after a 401).
  async token(force = false) {
    if (!this.signedIn) throw new AuthError('Not signed in.', 'SIGNED_OUT', true);
    if (!force && this.idToken && Date.now() < this.expiresAt - RENEW_BEFORE_MS) return this.idToken;
    if (!this.renewing) {
      this.renewing = this.renew().finally(() => {
        this.renewing = null;
      });
    }
    return this.renewing;
  }

  async renew() {
    const sentWith = this.refreshToken;
    let body;
    try {
      body = await call(tokenAddress(this.config), {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: `grant_type=refresh_token&refresh_token=${encodeURIComponent(sentWith)}`,
      });
    } catch (err) {
      // A refused refresh token means the session is over; a network failure does not.
      if (err.refused && this.refreshToken === sentWith) this.signOut();
      throw err;
    }
    if (this.refreshToken !== sentWith) throw new AuthError('Signed out meanwhile.', 'SIGNED_OUT', true);
    this.accept(body.user_id, this.user.email, body.id_token, body.refresh_token, body.expires_in);
    return this.idToken;
  }

  keep() {
    const { apiKey, databaseURL, authEmulatorHost } = this.config;
    writeSession({ ...this.user, refreshToken: this.refreshToken, apiKey, databaseURL, authEmulatorHost: authEmulatorHost || '' }).catch(() => {});
  }

  accept(uid, email, idToken, refreshToken, expiresIn) {
    if (!uid || !idToken || !refreshToken) throw new AuthError('The sign-in service gave an incomplete answer.', 'BAD_REPLY', false);
    const fresh = !this.user || this.user.uid !== uid;
    this.user = { uid, email };
    this.idToken = idToken;
    this.refreshToken = refreshToken;
    const lifeMs = (Number(expiresIn) || 3600) * 1000;
    this.expiresAt = Date.now() + lifeMs;
    this.keep();
    clearTimeout(this.timer);
    // Renewed ahead of time so an open stream never runs on an expired token.
    if (this.renewAhead) this.timer = setTimeout(() => this.token(true).catch(() => {}), Math.max(10_000, lifeMs - RENEW_BEFORE_MS));
    this.dispatchEvent(new CustomEvent(fresh ? 'signedin' : 'token'));
  }
}

// For a device moved to another project: the kept session belongs to the old one.
export function forgetSession() {
  return clearSession().catch(() => {});
}
