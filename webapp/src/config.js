// Where the two services are: config.json served beside the app (written by the local demo and
// the deploy step), else what the computer's link brought or the user typed into the first-run
// form (kept in localStorage).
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

// The computer's link ("Connect a phone", `farwick phone-link`):
// #/connect?apiKey=…&databaseURL=…[&authEmulatorHost=…], and a pairing link that carries them too:
// #pair=CODE&apiKey=…&databaseURL=…. Null for any other address.
export function configFromLink(hash) {
  const m = /^#\/connect\?(.*)$/.exec(hash || '') || /^#((?:[^/?]*&)?pair=.*)$/.exec(hash || '');
  if (!m) return null;
  const params = new URLSearchParams(m[1]);
  return normalizeConfig({
    apiKey: params.get('apiKey') || '',
    databaseURL: params.get('databaseURL') || '',
    authEmulatorHost: params.get('authEmulatorHost') || '',
  });
}

// The web configuration as the Firebase console shows it (JavaScript, or JSON): the string values
// of apiKey and databaseURL wherever they stand, comments skipped. Missing ones are ''.
export function configFromSnippet(text) {
  const found = {};
  const re = /\/\/[^\n]*|\/\*[\s\S]*?(?:\*\/|$)|(["'`])((?:\\.|(?!\1)[^\\])*)\1|([A-Za-z_$][\w$]*)|(\S)/g;
  const tokens = [];
  for (const m of String(text).matchAll(re)) {
    if (m[1]) tokens.push({ kind: 'string', text: m[2].replace(/\\(.)/g, '$1') });
    else if (m[3]) tokens.push({ kind: 'name', text: m[3] });
    else if (m[4]) tokens.push({ kind: 'punct', text: m[4] });
  }
  for (let i = 0; i + 2 < tokens.length; i += 1) {
    const [key, colon, value] = tokens.slice(i, i + 3);
    if (key.kind !== 'punct' && colon.text === ':' && colon.kind === 'punct' && value.kind === 'string' && !(key.text in found)) {
      found[key.text] = value.text.trim();
    }
  }
  return { apiKey: found.apiKey || '', databaseURL: found.databaseURL || '' };
}
