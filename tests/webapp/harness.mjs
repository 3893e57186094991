// The real parts the web app's tests run against, each a child process on loopback: the
// Authentication emulator (shared by the ctest run, else one of our own), the database
// stand-in, the app's static server, farwick --headless with a CLI double, and Chromium at a
// phone's size driven through chromedriver.
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = resolve(process.env.FARWICK_SOURCE_DIR || join(here, '..', '..'));
export const WEBAPP_DIR = join(SOURCE_DIR, 'webapp');
export const ARTIFACTS = join(SOURCE_DIR, 'test-artifacts', 'webapp');
const requireFromApp = createRequire(join(WEBAPP_DIR, 'package.json'));
export const { Builder, By, until, Key } = requireFromApp('selenium-webdriver');
const chrome = requireFromApp('selenium-webdriver/chrome');
export const AXE_SOURCE = readFileSync(requireFromApp.resolve('axe-core/axe.min.js'), 'utf8');

export const PHONE = { width: 390, height: 844 };
export const DESKTOP = { width: 1280, height: 800 };
export const API_KEY = 'fake-api-key';

// Deadline-based wait on a condition; `what` names it in the failure.
export async function waitFor(what, fn, timeoutMs = 30_000, pauseMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, pauseMs));
  }
}

// A child whose first stdout line matching `pattern` gives its address.
function startChild(name, command, args, { pattern, env, cwd, logDir, stdin = 'ignore' }) {
  const log = join(logDir, `${name}.log`);
  const child = spawn(command, args, { cwd, env: { ...process.env, ...env }, stdio: [stdin, 'pipe', 'pipe'] });
  let out = '';
  const logged = [];
  child.stderr.on('data', (d) => logged.push(d));
  child.stdout.on('data', (d) => {
    out += d;
    logged.push(d);
  });
  child.on('exit', () => writeFileSync(log, Buffer.concat(logged.map((d) => Buffer.from(d)))));
  const ready = pattern
    ? waitFor(`${name} to start (log: ${log})`, () => {
      if (child.exitCode !== null) throw new Error(`${name} exited with ${child.exitCode}: ${Buffer.concat(logged.map((d) => Buffer.from(d))).toString().slice(-400)}`);
      const m = pattern.exec(out);
      return m && m[1];
    }, 60_000)
    : Promise.resolve(null);
  return { child, ready, name };
}

async function stopChild(entry, signal = 'SIGTERM') {
  if (!entry || entry.child.exitCode !== null || entry.child.signalCode !== null) return;
  const exited = new Promise((r) => entry.child.once('exit', r));
  entry.child.kill(signal);
  const timer = setTimeout(() => entry.child.kill('SIGKILL'), 15_000);
  await exited;
  clearTimeout(timer);
}

async function json(url, init = {}) {
  const reply = await fetch(url, { ...init, headers: { 'Content-Type': 'application/json', ...(init.headers || {}) } });
  const text = await reply.text();
  if (!reply.ok) throw new Error(`${init.method || 'GET'} ${url.replace(/auth=[^&]+/, 'auth=…')}: HTTP ${reply.status} ${text.slice(0, 200)}`);
  return text ? JSON.parse(text) : null;
}

export class Services {
  // `openDatabase`: the stand-in judges nothing (--open), for benchmarks; tests keep the rules.
  constructor({ openDatabase = false } = {}) {
    this.openDatabase = openDatabase;
    this.dir = mkdtempSync(join(tmpdir(), 'farwick-webapp-'));
    this.logs = join(this.dir, 'logs');
    mkdirSync(this.logs);
    mkdirSync(ARTIFACTS, { recursive: true });
    this.children = [];
  }

  async start() {
    ensureBuilt();
    await this.startEmulator();
    await this.startStandin();
    this.configFile = join(this.dir, 'config.json'); // written by the test that needs it
    this.app = startChild('webapp', process.execPath, [join(WEBAPP_DIR, 'serve.mjs'), '--port', '0', '--config', this.configFile], {
      pattern: /webapp listening on (\S+)/, logDir: this.logs,
    });
    this.children.push(this.app);
    this.appUrl = await this.app.ready;
  }

  writeConfig() {
    writeFileSync(this.configFile, JSON.stringify({ apiKey: API_KEY, databaseURL: this.dbUrl, authEmulatorHost: this.authHost }));
  }

  async startEmulator() {
    const shared = process.env.FARWICK_TEST_AUTH_EMULATOR_FILE;
    if (shared && existsSync(shared)) {
      this.authHost = readFileSync(shared, 'utf8').trim();
      return;
    }
    this.ownEmulator = join(this.dir, 'emulator');
    execFileSync(join(SOURCE_DIR, 'scripts', 'test-auth-emulator.sh'), ['start', this.ownEmulator], { stdio: 'inherit', timeout: 600_000 });
    const file = join(this.ownEmulator, 'hostport');
    if (!existsSync(file)) throw new Error('the Authentication emulator did not start');
    this.authHost = readFileSync(file, 'utf8').trim();
  }

  async startStandin(port = 0, dataFile = null) {
    const args = [join(SOURCE_DIR, 'tools', 'db-standin', 'server.js'), '--port', String(port), '--host', '127.0.0.1', '--exit-on-stdin-close'];
    if (dataFile) args.push('--data', dataFile);
    if (this.openDatabase) args.push('--open');
    this.standin = startChild('db-standin', process.execPath, args, { pattern: /db-standin listening on (\S+)/, logDir: this.logs, stdin: 'pipe' });
    this.children.push(this.standin);
    this.dbUrl = await this.standin.ready;
  }

  // The stand-in stops and comes back on the same address with the same data.
  async stopStandin() {
    const data = await json(`${this.dbUrl}/_standin/data`);
    this.savedData = join(this.dir, 'standin-data.json');
    writeFileSync(this.savedData, JSON.stringify(data));
    await stopChild(this.standin);
  }

  async restartStandin() {
    const port = new URL(this.dbUrl).port;
    await waitFor('the stand-in to come back on its port', async () => {
      await this.startStandin(port, this.savedData);
      return true;
    }, 30_000, 500);
  }

  async signUp(email, password) {
    const reply = await json(`http://${this.authHost}/identitytoolkit.googleapis.com/v1/accounts:signUp?key=${API_KEY}`, {
      method: 'POST', body: JSON.stringify({ email, password, returnSecureToken: true }),
    });
    this.user = { email, password, uid: reply.localId, token: reply.idToken, refreshToken: reply.refreshToken };
    return this.user;
  }

  // Straight to the stand-in, as the test's own client of the same account.
  db(method, path, body) {
    const url = `${this.dbUrl}/sessions/${this.user.uid}${path ? `/${path}` : ''}.json?auth=${encodeURIComponent(this.user.token)}`;
    return json(url, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  }

  // Puts a record into the user's branch past the database's rules: set-up of what only time
  // makes refused (an offer that has expired since it was written).
  async placeRecord(path, value) {
    const tree = (await this.knob('GET', 'data')) || {};
    let node = tree;
    for (const key of ['sessions', this.user.uid, ...path.split('/').slice(0, -1)]) {
      if (node[key] === null || typeof node[key] !== 'object') node[key] = {};
      node = node[key];
    }
    node[path.split('/').pop()] = value;
    await this.knob('PUT', 'data', tree);
  }

  // The stand-in's test knobs (/_standin/…): no auth.
  knob(method, path, body) {
    return json(`${this.dbUrl}/_standin/${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  }

  // `cli`: the claude stand-in's script, made from the test's folder (default: cliDouble below);
  // `beforeStart`: run with farwick's environment once signed in, before the relay starts.
  async startFarwick(binary, { cli: makeCli = null, beforeStart = null } = {}) {
    const config = join(this.dir, 'farwick-config');
    const settings = join(config, 'farwick');
    const workspace = join(this.dir, 'workspace');
    mkdirSync(settings, { recursive: true });
    mkdirSync(workspace, { recursive: true });
    mkdirSync(join(this.dir, 'cli-home'), { recursive: true });
    const cli = join(this.dir, 'claude-double.sh');
    writeFileSync(cli, makeCli ? makeCli(this.dir) : cliDouble(join(this.dir, 'cli-home')));
    chmodSync(cli, 0o755);
    writeFileSync(join(settings, 'config.json'), JSON.stringify({
      working_dir: workspace, claude_path: cli, firebase_api_key: API_KEY, firebase_db_url: this.dbUrl, webapp_url: this.appUrl,
    }));
    // A runtime folder of its own: the approval server's socket lives there.
    const runtime = join(this.dir, 'runtime');
    mkdirSync(runtime, { mode: 0o700 });
    // The claude session store the relay reads is the test's own, never the person's ~/.claude.
    this.cliConfig = join(this.dir, 'cli-home', '.claude');
    this.deskRuns = deskRuns(join(this.dir, 'cli-home'));
    this.workspace = workspace;
    const env = {
      XDG_CONFIG_HOME: config, XDG_RUNTIME_DIR: runtime, FIREBASE_AUTH_EMULATOR_HOST: this.authHost, FARWICK_HEARTBEAT_INTERVAL_MS: '1000',
      CLAUDE_CONFIG_DIR: this.cliConfig,
    };
    this.farwickEnv = env;
    execFileSync(binary, ['login'], { env: { ...process.env, ...env }, input: `${this.user.email}\n${this.user.password}\n`, timeout: 60_000, stdio: ['pipe', 'ignore', 'inherit'] });
    if (beforeStart) await beforeStart({ ...process.env, ...env });
    this.farwick = startChild('farwick', binary, ['--headless', '--autostart'], { env, logDir: this.logs });
    this.children.push(this.farwick);
  }

  async stop() {
    for (const c of this.children.reverse()) await stopChild(c);
    if (this.ownEmulator) execFileSync(join(SOURCE_DIR, 'scripts', 'test-auth-emulator.sh'), ['stop', this.ownEmulator], { stdio: 'inherit' });
    if (process.env.FARWICK_KEEP_TEST_DIR) console.log(`kept ${this.dir}`);
    else rmSync(this.dir, { recursive: true, force: true });
  }
}

// Stands in for the claude CLI: answers with Markdown that has a heading, code, a table and a list.
// A prompt that starts with "slow:" goes to tests/support/claude_double.py instead, which works
// through steps (the relay shows them as progress) for about a minute, so a test can stop it; one
// that starts with "live:" to the same double writing a 20 000-byte answer piece by piece over 8 s;
// one that starts with "tool:" to the same double making each `use-tool NAME {JSON}` line's tool
// use, asking the relay's approval server first when the run is in ask mode; one that starts with
// "bold:" to the same double writing BOLD_ANSWER (bold words, a list, a wide table) piece by piece
// over 6 s; one that starts with "fail:" to the same double failing with the API's "overloaded";
// one that starts with "desk:" to the same double keeping the CLI's own transcripts (the sessions
// of the store the relay reads), each run's arguments logged in `deskRuns` (one JSON line each).
// The prompt comes on stdin, as claude gets it; the double is handed the same input again.
export const BOLD_ANSWER = [
  '## The plan', '', 'First a **bold step**, then the rest in order:', '', '- read the code', '- change it', '- run the tests', '',
  '| alpha | beta | gamma | delta | epsilon | zeta |', '| --- | --- | --- | --- | --- | --- |',
  '| collaboration | threefold | wonderful | extraordinary | conversation | independently |',
  '| column | three | answers | relayed | together | finally |', '', 'That is **all** of it.',
].join('\n');
export const deskRuns = (home) => join(home, 'desk-runs.log');
const cliDouble = (home) => `#!/bin/sh
input=$(cat; echo x); input=\${input%x}
prompt=$(printf '%s' "$input" | python3 '${join(SOURCE_DIR, 'tests', 'support', 'stdin_prompt.py')}'; echo x); prompt=\${prompt%x}
double='${join(SOURCE_DIR, 'tests', 'support', 'claude_double.py')}'
case "$prompt" in
  bold:*) printf '%s' "$input" | HOME='${home}' CLAUDE_DOUBLE_RESULT='${BOLD_ANSWER}' CLAUDE_DOUBLE_DELTAS=60 CLAUDE_DOUBLE_DELTA_MS=6000 python3 "$double" "$@"; exit $? ;;
  fail:*) printf '%s' "$input" | HOME='${home}' CLAUDE_DOUBLE_FAIL=overloaded python3 "$double" "$@"; exit $? ;;
  desk:*) printf '%s' "$input" | HOME='${home}' CLAUDE_DOUBLE_TRANSCRIPT=1 CLAUDE_DOUBLE_LOG='${deskRuns(home)}' python3 "$double" "$@"; exit $? ;;
  slow:*) printf '%s' "$input" | HOME='${home}' CLAUDE_DOUBLE_STEPS=120 CLAUDE_DOUBLE_STEP_MS=500 python3 "$double" "$@"; exit $? ;;
  tool:*) printf '%s' "$input" | HOME='${home}' python3 "$double" "$@"; exit $? ;;
  live:*) printf '%s' "$input" | HOME='${home}' CLAUDE_DOUBLE_RESULT_BYTES=20000 CLAUDE_DOUBLE_DELTAS=400 CLAUDE_DOUBLE_DELTA_MS=8000 python3 "$double" "$@"; exit $? ;;
esac
printf '## Answer\\n\\nYou asked: **%s**\\n\\n\`\`\`sh\\necho "from the double"\\n\`\`\`\\n\\n| tool | state |\\n| --- | --- |\\n| double | ok |\\n\\n- first point\\n- second point\\n' "$prompt"
`;

// Every prompt to tests/support/claude_double.py, which logs each run (argv, prompt, images,
// add_dirs) as a JSON line to `log` and carries out the Write and Edit uses it makes;
// `started` gets the time (ms since the epoch) each run began.
export const cliDoubleLogged = (dir, log, started) => `#!/bin/sh
date +%s%3N >> '${started}'
HOME='${join(dir, 'cli-home')}' CLAUDE_DOUBLE_LOG='${log}' CLAUDE_DOUBLE_APPLY_EDITS=1 exec python3 '${join(SOURCE_DIR, 'tests', 'support', 'claude_double.py')}' "$@"
`;

function ensureBuilt() {
  if (!existsSync(join(WEBAPP_DIR, 'node_modules'))) throw new Error('webapp/node_modules is missing: run (cd webapp && npm ci)');
  // Built once for the suites that run side by side (tests/webapp/CMakeLists.txt): a build here
  // would remove the other suite's files from under it.
  if (process.env.FARWICK_WEBAPP_BUILT === '1') return;
  // Always built from the current sources, so the tests never judge a stale bundle.
  execFileSync(process.execPath, [join(WEBAPP_DIR, 'build.mjs')], { stdio: 'inherit', timeout: 120_000 });
}

export async function startBrowser(size = PHONE) {
  const options = new chrome.Options()
    .setChromeBinaryPath(process.env.FARWICK_CHROMIUM || '/usr/bin/chromium')
    .addArguments('--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu', '--no-first-run',
      '--disable-extensions', `--window-size=${size.width},${size.height}`, '--lang=en-US');
  const service = new chrome.ServiceBuilder(process.env.FARWICK_CHROMEDRIVER || '/usr/bin/chromedriver');
  const driver = await new Builder().forBrowser('chrome').setChromeOptions(options).setChromeService(service).build();
  await driver.manage().setTimeouts({ script: 60_000, pageLoad: 60_000 });
  return driver;
}

// Opens the app and signs `user` in through its form, as a person would.
export async function signInThroughTheForm(driver, appUrl, user) {
  await driver.get(appUrl);
  await waitFor('the sign-in form', async () => (await driver.findElements(By.css('input[name=email]'))).length === 1);
  await driver.findElement(By.css('input[name=email]')).sendKeys(user.email);
  await driver.findElement(By.css('input[name=password]')).sendKeys(user.password);
  await driver.findElement(By.css('form button[type=submit]')).click();
  await waitFor('signed in', async () => (await driver.findElements(By.css('a[href="#/new"]'))).length === 1);
}

// The signed-in session the app keeps in IndexedDB (webapp/src/session_store.js), or null.
export async function keptSession(driver) {
  const kept = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const req = indexedDB.open('farwick-session', 1);
    req.onupgradeneeded = () => req.result.createObjectStore('session');
    req.onerror = () => done('cannot open: ' + req.error);
    req.onsuccess = () => {
      const get = req.result.transaction('session').objectStore('session').get('current');
      get.onsuccess = () => { req.result.close(); done(get.result === undefined ? null : get.result); };
      get.onerror = () => done('cannot read: ' + get.error);
    };`);
  if (typeof kept === 'string') throw new Error(kept);
  return kept;
}

// Forgets the kept session as a fresh device would not have it (the page's sign-out does this too).
export async function forgetKeptSession(driver) {
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const r = indexedDB.deleteDatabase('farwick-session'); r.onsuccess = r.onerror = r.onblocked = () => done();`);
}

// An expression evaluated in the app's service worker (awaited, its value returned), over the
// browser's own DevTools endpoint: chromedriver reaches only pages.
export async function inServiceWorker(driver, expression) {
  const WebSocket = createRequire(requireFromApp.resolve('selenium-webdriver/package.json'))('ws'); // selenium's own client
  const address = (await driver.getCapabilities()).get('goog:chromeOptions').debuggerAddress;
  const { webSocketDebuggerUrl } = await (await fetch(`http://${address}/json/version`)).json();
  const socket = new WebSocket(webSocketDebuggerUrl);
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  let next = 0;
  const waiting = new Map();
  socket.on('message', (raw) => {
    const msg = JSON.parse(String(raw));
    const w = waiting.get(msg.id);
    if (!w) return;
    waiting.delete(msg.id);
    if (msg.error) w.reject(new Error(`${w.method}: ${msg.error.message}`));
    else w.resolve(msg.result);
  });
  const send = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    next += 1;
    waiting.set(next, { resolve, reject, method });
    socket.send(JSON.stringify({ id: next, method, params, ...(sessionId ? { sessionId } : {}) }));
  });
  try {
    const { targetInfos } = await send('Target.getTargets');
    const worker = targetInfos.find((t) => t.type === 'service_worker');
    if (!worker) throw new Error('no service worker is running');
    const { sessionId } = await send('Target.attachToTarget', { targetId: worker.targetId, flatten: true });
    const { result, exceptionDetails } = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
    if (exceptionDetails) throw new Error(`in the service worker: ${exceptionDetails.exception?.description || exceptionDetails.text}`);
    return result.value;
  } finally {
    socket.close();
  }
}

export async function setColorScheme(driver, scheme) {
  await driver.sendDevToolsCommand('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: scheme }] });
}

export async function setViewport(driver, size) {
  await driver.sendDevToolsCommand('Emulation.setDeviceMetricsOverride', { width: size.width, height: size.height, deviceScaleFactor: 1, mobile: size.width < 600 });
}

export async function screenshot(driver, name) {
  writeFileSync(join(ARTIFACTS, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

// axe-core run in the page; the serious and critical findings, described.
export async function accessibilityProblems(driver) {
  await driver.executeScript(AXE_SOURCE);
  const result = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    axe.run(document, { resultTypes: ['violations'] }).then((r) => done(r.violations), (e) => done(String(e)));`);
  if (typeof result === 'string') throw new Error(`axe failed: ${result}`);
  return result
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')}`);
}

// End-to-end encryption as the other devices of the account do it, with node's WebCrypto: the
// account key and its derived keys (webapp/src/e2e.js, held to the same vectors as the C++ code),
// texts sealed at their places, and pairing offers in the format of src/crypto/pairing_offer.hpp,
// made here independently of the app's own code that opens them.
export const e2e = await import(join(WEBAPP_DIR, 'src', 'e2e.js'));

export async function makeAccountKey() {
  const raw = crypto.getRandomValues(new Uint8Array(32));
  return { raw, ...(await e2e.deriveAccountKeys(raw)) };
}

function lengthPrefixed(label, parts) {
  const bytes = [Buffer.from(label, 'utf8')];
  for (const p of parts) {
    const b = Buffer.from(p, 'utf8');
    const n = Buffer.alloc(4);
    n.writeUInt32BE(b.length);
    bytes.push(n, b);
  }
  return Buffer.concat(bytes);
}

async function hkdf(secret, label, nBytes) {
  const key = await crypto.subtle.importKey('raw', secret, 'HKDF', false, ['deriveBits']);
  return new Uint8Array(await crypto.subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: Buffer.from(label) }, key, nBytes * 8));
}

// {secret, code, offerId, record} of a new offer of `account` to `uid`, good until `expires`.
export async function makePairingOffer(account, uid, expires) {
  const secret = crypto.getRandomValues(new Uint8Array(16));
  const offerId = Buffer.from(await hkdf(secret, 'farwick pair1 offer id', 16)).toString('base64url');
  const wrapKey = await crypto.subtle.importKey('raw', await hkdf(secret, 'farwick pair1 wrap key', 32), 'AES-GCM', false, ['encrypt']);
  const nonce = crypto.getRandomValues(new Uint8Array(12));
  const additionalData = lengthPrefixed('farwick pair1 offer', [uid, offerId, String(expires), account.keyId]);
  const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce, additionalData }, wrapKey, account.raw));
  const wrapped = Buffer.concat([nonce, sealed]).toString('base64url');
  // What the device that takes it writes into it (its "taken"), as the offering device expects.
  const takenMark = Buffer.from(await hkdf(secret, 'farwick pair1 taken', 32)).toString('base64url');
  return { secret, code: e2e.formatPairingCode(secret), offerId, takenMark, record: { wrapped, keyId: account.keyId, expires } };
}

export const sealAt = (account, uid, conversation, message, field, text) =>
  e2e.sealText(account, { uid, conversation, message, field }, text);

export async function openAt(account, uid, conversation, message, field, value) {
  const r = await e2e.openText(account, { uid, conversation, message, field }, value);
  return r.ok ? r.text : null;
}

// A PNG file of 8-bit RGB scanlines `raw` (each row a filter byte, then width x 3 bytes).
export function encodePng(width, height, raw) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length);
    head.write(type, 4, 'latin1');
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])));
    return Buffer.concat([head, data, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 1 })), chunk('IEND', Buffer.alloc(0))]);
}
