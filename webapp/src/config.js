// Where the two services are: config.json served beside the app (written by the local demo and
// the deploy step), else what the user typed into the first-run form (kept in localStorage).
const STORED = 'farwick.config';

export function normalizeConfig(raw) {
  if (!raw || typeof raw !== 'object') return null;
  const apiKey = typeof raw.apiKey === 'string' ? raw.apiKey.trim() : '';
  const databaseURL = typeof raw.databaseURL === 'string' ? raw.databaseURL.trim().replace(/\/+$/, '') : '';
  const authEmulatorHost = typeof raw.authEmulatorHost === 'string' ? raw.authEmulatorHost.trim() : '';
  if (!apiKey || !databaseURL) return null;
  let url;
  try {
    url = new URL(databaseURL);
  } catch {
    return null;
  }
  const loopback = ['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname);
  if (url.protocol !== 'https:' && !(url.protocol === 'http:' && loopback)) return null;
  if (authEmulatorHost && !/^[A-Za-z0-9.\-[\]:]+:\d+$/.test(authEmulatorHost)) return null;
  return { apiKey, databaseURL, authEmulatorHost };
}

export async function loadConfig() {
  try {
    const reply = await fetch('config.json', { cache: 'no-store' });
    if (reply.ok) {
      const served = normalizeConfig(await reply.json());
      if (served) return { config: served, source: 'server' };
    }
  } catch {
    // No config.json (or offline with none cached): the one typed in earlier, else the form.
  }
  const stored = storedConfig();
  return stored ? { config: stored, source: 'device' } : { config: null, source: 'none' };
}

export function storedConfig() {
  try {
    return normalizeConfig(JSON.parse(localStorage.getItem(STORED) || 'null'));
  } catch {
    return null;
  }
}

export function storeConfig(config) {
  localStorage.setItem(STORED, JSON.stringify(config));
}

export function forgetStoredConfig() {
  localStorage.removeItem(STORED);
}
