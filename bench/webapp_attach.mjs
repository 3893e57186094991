// A 6 MiB photo attached on the phone: the app in headless Chromium (phone size) against the
// Authentication emulator and the database stand-in, loopback only. The photo (4032 x 3024 JPEG,
// a camera's size, made in the page with a canvas and its quality chosen to come to about 6 MiB)
// is handed to the Photos input as the file chooser does; the page notes
//   prepared - from the input's change to its chip in the prompt box (decoded, shrunk to 2048 px,
//              re-encoded when smaller, thumbnail made);
//   sent     - from the click on Send to the reply to the prompt record's PUT (every chunk, meta
//              and thumb written before it);
// and this process reads what was written under the prompt from the stand-in: bytes in the
// branch per byte attached (the shrunk file), and per byte of the photo chosen. Two rounds in one
// run: end-to-end encryption off, then on (paired through the pairing screen).
//
//   node bench/webapp_attach.mjs [N]   (N=5 photos per round after 1 not counted)
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const {
  By, PHONE, Services, makeAccountKey, makePairingOffer, openAt, signInThroughTheForm, startBrowser, waitFor,
} = await import(join(here, '..', 'tests', 'webapp', 'harness.mjs'));

const SAMPLES = Number(process.argv[2] || 5);
const WARMUP = 1;
const COMPUTER = 'bench-desk';
const TARGET = 6 * 1024 * 1024;

const services = new Services();
await services.start();
services.writeConfig();
await services.signUp(`attach-bench-${Date.now()}@farwick.test`, 'bench-secret-1');
await services.db('PUT', `_computers/${COMPUTER}`, {
  status: 'idle', hostname: 'desk', version: 'bench', lastSeen: { '.sv': 'timestamp' }, features: { attachments: true, changes: true },
});
const driver = await startBrowser(PHONE);
const js = (body, ...args) => driver.executeScript(body, ...args);
const asyncJs = (body, ...args) => driver.executeAsyncScript(body, ...args);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// The photo, made once per page load and kept as window.__photo.
const MAKE_PHOTO = `
  const done = arguments[arguments.length - 1];
  const target = arguments[0];
  const w = 4032, h = 3024;
  const c = new OffscreenCanvas(w, h);
  const g = c.getContext('2d');
  const grad = g.createLinearGradient(0, 0, w, h);
  grad.addColorStop(0, '#3a6ea5'); grad.addColorStop(0.5, '#e0c068'); grad.addColorStop(1, '#2d5a27');
  g.fillStyle = grad; g.fillRect(0, 0, w, h);
  for (let k = 0; k < 400; k += 1) { // shapes, so the shrunk picture keeps detail as a photo does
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

// One photo chosen, then sent; {prepared, sent, conversation, prompt} in ms.
const ONE_SEND = `
  const done = arguments[arguments.length - 1];
  const label = arguments[0];
  (async () => {
    const input = document.querySelector('input[name=attach-photos]');
    const dt = new DataTransfer();
    dt.items.add(new File([window.__photo], 'IMG_0001.jpg', { type: 'image/jpeg' }));
    const chosen = performance.now();
    input.files = dt.files;
    input.dispatchEvent(new Event('change'));
    const listed = () => document.querySelector('.attach-chip:not(.preparing) .attach-name');
    while (!listed()) await new Promise((r) => setTimeout(r, 2));
    const prepared = performance.now() - chosen;
    document.querySelector('textarea[name=prompt]').value = label;
    let written = null;
    let promptPath = '';
    if (!window.__fetch) window.__fetch = window.fetch;
    window.fetch = async (url, init) => {
      const reply = await window.__fetch(url, init);
      const path = decodeURIComponent(new URL(url).pathname);
      if (init && init.method === 'PUT' && /\\/messages\\/[^/]+\\.json$/.test(path)) {
        written = performance.now();
        promptPath = path;
      }
      return reply;
    };
    const t0 = performance.now();
    document.querySelector('form.composer button.send').click();
    while (written === null) await new Promise((r) => setTimeout(r, 1));
    const parts = promptPath.replace(/\\.json$/, '').split('/');
    done({ prepared, sent: written - t0, conversation: parts[3], prompt: parts[5] });
  })().catch((e) => done(String(e)));`;

let account = null;
async function pair() {
  account = await makeAccountKey();
  await services.db('PUT', '_encryption', { keyId: account.keyId, since: { '.sv': 'timestamp' } });
  await driver.get(services.appUrl);
  await waitFor('the pairing screen', async () => (await driver.findElements(By.css('input[name=pairingCode]'))).length === 1);
  const offer = await makePairingOffer(account, services.user.uid, Date.now() + 10 * 60_000);
  await services.db('PUT', `_pairing/${offer.offerId}`, offer.record);
  await driver.findElement(By.css('input[name=pairingCode]')).sendKeys(offer.code);
  await driver.findElement(By.css('main form button[type=submit]')).click();
  await waitFor('paired', async () => (await driver.findElements(By.css('button.continue'))).length === 1);
  await driver.findElement(By.css('button.continue')).click();
}

const rows = [];
try {
  await signInThroughTheForm(driver, services.appUrl, services.user);
  for (const mode of ['off', 'on']) {
    if (mode === 'on') await pair();
    const photoBytes = await asyncJs(MAKE_PHOTO, TARGET);
    if (typeof photoBytes !== 'number') throw new Error(`the photo: ${photoBytes}`);
    const samples = [];
    for (let i = 0; i < WARMUP + SAMPLES; i += 1) {
      await driver.get(`${services.appUrl}#/new`);
      await waitFor('the prompt box', async () => (await driver.findElements(By.css('textarea[name=prompt]'))).length === 1);
      await waitFor('the computer known', () => js("return document.querySelector('.where')?.textContent.includes('desk')"));
      if (!(await js('return Boolean(window.__photo)'))) await asyncJs(MAKE_PHOTO, TARGET);
      const r = await asyncJs(ONE_SEND, `bench photo ${mode} ${i}`);
      if (typeof r === 'string') throw new Error(r);
      const node = await services.db('GET', `${r.conversation}/attachments/${r.prompt}`);
      const meta = JSON.parse(account ? await openAt(account, services.user.uid, r.conversation, r.prompt, 'attachments/a0/meta', node.a0.meta) : node.a0.meta);
      samples.push({ ...r, stored: JSON.stringify(node).length, attached: meta.size });
      await services.db('DELETE', r.conversation);
    }
    const counted = samples.slice(WARMUP);
    rows.push({
      mode, photo: photoBytes, counted,
      prepared: median(counted.map((s) => s.prepared)), sent: median(counted.map((s) => s.sent)),
      sentMax: Math.max(...counted.map((s) => s.sent)), stored: median(counted.map((s) => s.stored)), chunkBytes: median(counted.map((s) => s.attached)),
    });
  }
} finally {
  await driver.quit().catch(() => {});
  await services.stop();
}

const mib = (n) => (n / 1024 / 1024).toFixed(2);
console.log(`\n| encryption | photo | sent as (about) | prepared p50 | Send -> prompt written p50 (max) | branch bytes / attached byte | / photo byte |`);
console.log('|---|---|---|---|---|---|---|');
for (const r of rows) {
  console.log(`| ${r.mode} | ${mib(r.photo)} MiB | ${mib(r.chunkBytes)} MiB | ${r.prepared.toFixed(0)} ms | ${r.sent.toFixed(0)} ms (${r.sentMax.toFixed(0)}) | ${(r.stored / r.chunkBytes).toFixed(3)} | ${(r.stored / r.photo).toFixed(3)} |`);
}
console.log(`\n${SAMPLES} photos per round after ${WARMUP} not counted; samples (prepared/sent ms):`);
for (const r of rows) console.log(`  ${r.mode}: ${r.counted.map((s) => `${s.prepared.toFixed(0)}/${s.sent.toFixed(0)}`).join(' ')}`);
