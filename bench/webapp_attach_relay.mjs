// A 6 MiB photo from the phone to the CLI's start, through the real relay: the app in headless
// Chromium (phone size), farwick --headless with the CLI double in claude's place, the
// Authentication emulator and the database stand-in, loopback only. The photo (4032 x 3024 JPEG
// made in the page, as bench/webapp_attach.mjs makes it) is chosen, shrunk and sent; the page
// notes the click on Send and the reply to the prompt record's PUT, the double's wrapper the
// moment the relay started it (both in ms since the epoch: one machine, one clock):
//   written - Send -> the prompt record written (chunks, meta and thumb before it);
//   started - Send -> the CLI started (the relay saw the prompt, read, opened and checked the
//             chunks, wrote the file to the prompt's folder, started `claude` with the picture).
// One round per mode, end-to-end encryption off, then on (the relay and the phone paired with a
// key made here), each in a process with an account and a relay of its own, side by side.
//
//   node bench/webapp_attach_relay.mjs [N]          (N=5 photos per mode after 1 not counted)
//   node bench/webapp_attach_relay.mjs off|on [N]   one mode only
//   FARWICK_BINARY=build/farwick by default
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const {
  By, PHONE, Services, cliDoubleLogged, makeAccountKey, makePairingOffer, startBrowser, waitFor,
} = await import(join(here, '..', 'tests', 'webapp', 'harness.mjs'));

if (!['off', 'on'].includes(process.argv[2])) {
  const n = process.argv[2] || '5';
  const out = ['off', 'on'].map((mode) => execFileSync(process.execPath, [fileURLToPath(import.meta.url), mode, n], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] }));
  const lines = out.map((o) => o.trim().split('\n'));
  const at = (o) => o.findIndex((l) => l.startsWith('| encryption'));
  console.log(['', ...lines[0].slice(at(lines[0]), at(lines[0]) + 3), lines[1][at(lines[1]) + 2], '', ...out.map((o) => o.trim().split('\n').pop())].join('\n'));
  process.exit(0);
}
const MODE = process.argv[2];
const SAMPLES = Number(process.argv[3] || 5);
const WARMUP = 1;
const TARGET = 6 * 1024 * 1024;
const FARWICK = resolve(process.env.FARWICK_BINARY || join(here, '..', 'build', 'farwick'));

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// The photo, as bench/webapp_attach.mjs makes it, kept as window.__photo.
const MAKE_PHOTO = `
  const done = arguments[arguments.length - 1];
  const target = arguments[0];
  const w = 4032, h = 3024;
  const c = new OffscreenCanvas(w, h);
  const g = c.getContext('2d');
  const grad = g.createLinearGradient(0, 0, w, h);
  grad.addColorStop(0, '#3a6ea5'); grad.addColorStop(0.5, '#e0c068'); grad.addColorStop(1, '#2d5a27');
  g.fillStyle = grad; g.fillRect(0, 0, w, h);
  for (let k = 0; k < 400; k += 1) {
    g.fillStyle = 'hsl(' + ((k * 47) % 360) + ' 60% ' + (30 + (k % 5) * 10) + '%)';
    g.beginPath(); g.arc((k * 733) % w, (k * 1259) % h, 20 + (k * 37) % 180, 0, 7); g.fill();
  }
  const img = g.getImageData(0, 0, w, h);
  let seed = 11;
  for (let i = 0; i < img.data.length; i += 4) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    const n = ((seed >>> 24) & 63) - 32;
    img.data[i] += n; img.data[i + 1] += n; img.data[i + 2] += n;
  }
  g.putImageData(img, 0, 0);
  (async () => {
    let best = null;
    for (const q of [0.98, 0.95, 0.92, 0.9, 0.87, 0.84, 0.8, 0.75, 0.7, 0.6]) {
      const b = await c.convertToBlob({ type: 'image/jpeg', quality: q });
      if (!best || Math.abs(b.size - target) < Math.abs(best.size - target)) best = b;
    }
    window.__photo = best;
    done(best.size);
  })().catch((e) => done(String(e)));`;

// One photo chosen and sent: {sendAt, writtenAt, conversation, prompt}, times in ms since the epoch.
const ONE_SEND = `
  const done = arguments[arguments.length - 1];
  const label = arguments[0];
  const now = () => performance.timeOrigin + performance.now();
  (async () => {
    const input = document.querySelector('input[name=attach-photos]');
    const dt = new DataTransfer();
    dt.items.add(new File([window.__photo], 'IMG_0001.jpg', { type: 'image/jpeg' }));
    input.files = dt.files;
    input.dispatchEvent(new Event('change'));
    while (!document.querySelector('.attach-chip:not(.preparing) .attach-name')) await new Promise((r) => setTimeout(r, 2));
    document.querySelector('textarea[name=prompt]').value = label;
    let writtenAt = null;
    let promptPath = '';
    if (!window.__fetch) window.__fetch = window.fetch;
    window.fetch = async (url, init) => {
      const reply = await window.__fetch(url, init);
      const path = decodeURIComponent(new URL(url).pathname);
      if (init && init.method === 'PUT' && /\\/messages\\/[^/]+\\.json$/.test(path)) {
        writtenAt = now();
        promptPath = path;
      }
      return reply;
    };
    const sendAt = now();
    document.querySelector('form.composer button.send').click();
    while (writtenAt === null) await new Promise((r) => setTimeout(r, 1));
    const parts = promptPath.replace(/\\.json$/, '').split('/');
    done({ sendAt, writtenAt, conversation: parts[3], prompt: parts[5] });
  })().catch((e) => done(String(e)));`;

const services = new Services();
let driver;
const samples = [];
let photoBytes = 0;
try {
  await services.start();
  services.writeConfig();
  await services.signUp(`attach-relay-bench-${Date.now()}@farwick.test`, 'bench-secret-1');
  const account = MODE === 'on' ? await makeAccountKey() : null;
  if (account) await services.db('PUT', '_encryption', { keyId: account.keyId, since: { '.sv': 'timestamp' } });
  const started = join(services.dir, 'cli-started');
  await services.startFarwick(FARWICK, {
    cli: (dir) => cliDoubleLogged(dir, join(dir, 'cli-runs.jsonl'), started),
    beforeStart: async (env) => {
      if (!account) return;
      const offer = await makePairingOffer(account, services.user.uid, Date.now() + 10 * 60_000);
      await services.db('PUT', `_pairing/${offer.offerId}`, offer.record);
      execFileSync(FARWICK, ['pair', '-'], { env, input: `${offer.code}\n`, timeout: 60_000, stdio: ['pipe', 'ignore', 'inherit'] });
    },
  });
  driver = await startBrowser(PHONE);
  const $$ = (css) => driver.findElements(By.css(css));
  const js = (body, ...args) => driver.executeScript(body, ...args);
  await driver.get(services.appUrl);
  await waitFor('the sign-in form', async () => (await $$('input[name=email]')).length === 1);
  await (await driver.findElement(By.css('input[name=email]'))).sendKeys(services.user.email);
  await (await driver.findElement(By.css('input[name=password]'))).sendKeys(services.user.password);
  await driver.findElement(By.css('form button[type=submit]')).click();
  if (account) {
    await waitFor('the pairing screen', async () => (await $$('input[name=pairingCode]')).length === 1);
    const offer = await makePairingOffer(account, services.user.uid, Date.now() + 10 * 60_000);
    await services.db('PUT', `_pairing/${offer.offerId}`, offer.record);
    await driver.findElement(By.css('input[name=pairingCode]')).sendKeys(offer.code);
    await driver.findElement(By.css('main form button[type=submit]')).click();
    await waitFor('paired', async () => (await $$('button.continue')).length === 1);
    await driver.findElement(By.css('button.continue')).click();
  }
  await waitFor('the computer idle', async () => (await js("return document.querySelector('.computer .badge')?.textContent")) === 'idle', 90_000);
  const startsSoFar = () => (existsSync(started) ? readFileSync(started, 'utf8').split('\n').filter(Boolean).map(Number) : []);
  for (let i = 0; i < WARMUP + SAMPLES; i += 1) {
    await driver.get(`${services.appUrl}#/new`);
    await waitFor('the prompt box', async () => (await $$('textarea[name=prompt]')).length === 1);
    await waitFor('the computer known', () => js("return Boolean(document.querySelector('.where')?.textContent)"));
    // The last run over on the computer too, so this one starts at once.
    await waitFor('the relay idle', async () => (await services.db('GET', '_computers'))
      && Object.values(await services.db('GET', '_computers')).every((c) => c.status === 'idle'), 60_000);
    if (!(await js('return Boolean(window.__photo)'))) photoBytes = await driver.executeAsyncScript(MAKE_PHOTO, TARGET);
    if (typeof photoBytes !== 'number') throw new Error(`the photo: ${photoBytes}`);
    const before = startsSoFar().length;
    const r = await driver.executeAsyncScript(ONE_SEND, `bench photo ${MODE} ${i}`);
    if (typeof r === 'string') throw new Error(r);
    const startedAt = await waitFor('the CLI started', () => startsSoFar()[before], 60_000, 5);
    await waitFor('the answer', async () => {
      const node = (await services.db('GET', `${r.conversation}/messages`)) || {};
      return Object.values(node).some((m) => m.role === 'assistant' && m.status === 'done');
    }, 60_000);
    samples.push({ written: r.writtenAt - r.sendAt, started: startedAt - r.sendAt });
    await services.db('DELETE', r.conversation);
  }
} finally {
  if (driver) await driver.quit().catch(() => {});
  await services.stop();
}

const counted = samples.slice(WARMUP);
const row = (k) => `${median(counted.map((s) => s[k])).toFixed(0)} ms (${Math.max(...counted.map((s) => s[k])).toFixed(0)})`;
const relay = counted.map((s) => s.started - s.written);
console.log(`\n| encryption | photo | Send -> prompt written p50 (max) | Send -> CLI started p50 (max) | of which the relay p50 |`);
console.log('|---|---:|---:|---:|---:|');
console.log(`| ${MODE} | ${(photoBytes / 1024 / 1024).toFixed(2)} MiB | ${row('written')} | ${row('started')} | ${median(relay).toFixed(0)} ms |`);
console.log(`\n${SAMPLES} photos after ${WARMUP} not counted; samples with encryption ${MODE} (written/started ms): ${counted.map((s) => `${s.written.toFixed(0)}/${s.started.toFixed(0)}`).join(' ')}`);
