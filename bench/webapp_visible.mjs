// How soon an answer written to the database is on the phone's screen: the app in headless
// Chromium (phone size) shows a conversation live from the database stand-in, this process
// writes answer records into it the way the relay does (PUT under a push id made here), and the
// page notes when each one's text shows up. Loopback only; the Authentication emulator signs the
// account in. Two rounds in one run: end-to-end encryption off, then on (the page paired through a
// #pair= link, every text of the conversation sealed at its place, the page opening each answer
// before it draws it). Also the first load's size, gzip, as the build counts it.
//
//   node bench/webapp_visible.mjs [N] [H,H…] [off,on]   (N=40 samples after 3 not counted, in a
//                                              conversation with H=0 and then 250 earlier
//                                              prompt/answer pairs; both modes)
//
// Clocks: the write time is Date.now() here, taken just before the POST; the page notes
// Date.now() too. Both read the same system clock of this machine (1 ms steps), so the two can
// be subtracted; the offset between them, measured by a round trip, is printed as a check.
// The page notes three moments per answer:
//   event  - the stream event carrying it (by its message key) reached the page (a listener added beside the app's
//            through a wrapped EventSource, installed before the app's own script runs);
//   dom    - the answer's node went into the page (MutationObserver; the app renders in an
//            animation frame, so this is just before that frame is painted);
//   frame  - the next animation frame after it, with the node checked to be inside the
//            viewport (the frame that showed it has been produced by then);
//   markdown - the answer's Markdown heading went into the page (the app shows an answer as
//            plain text until its worker has parsed it), and the next frame after that.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const {
  By, PHONE, Services, WEBAPP_DIR, e2e, makeAccountKey, makePairingOffer, sealAt, signInThroughTheForm, startBrowser, waitFor,
} = await import(join(here, '..', 'tests', 'webapp', 'harness.mjs'));

const SAMPLES = Number(process.argv[2] || 40);
const WARMUP = 3;
const HISTORIES = (process.argv[3] || '0,250').split(',').map(Number);
const MODES = (process.argv[4] || 'off,on').split(',');

const ANSWER = (marker) => `## Result ${marker}

The build passed. Three files changed:

| file | lines |
| --- | --- |
| src/a.cpp | +12 -3 |
| src/b.cpp | +4 -1 |

\`\`\`sh
make -j2 && ctest --output-on-failure
\`\`\`

- first point
- second point with **bold** and \`code\`
`;

const PAGE_PROBE = `
  window.__arrived = {};
  const Real = window.EventSource;
  window.EventSource = class extends Real {
    constructor(...args) {
      super(...args);
      const note = (e) => {
        const at = Date.now();
        // By the written message's key: with encryption on, the text inside is sealed.
        try {
          const key = JSON.parse(e.data).path.split('/').pop();
          if (key) window.__arrived[key] ??= at;
        } catch {}
      };
      this.addEventListener('put', note);
      this.addEventListener('patch', note);
    }
  };`;

const OBSERVER = `
  window.__shown = {};
  const list = document.querySelector('ol.messages');
  new MutationObserver((records) => {
    const at = Date.now();
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        const m = /bench-\\d+-[a-z0-9]+/.exec(n.textContent);
        if (!m) continue;
        const entry = window.__shown[m[0]] ??= {};
        if (!entry.dom) {
          entry.dom = at;
          requestAnimationFrame(() => {
            const box = n.getBoundingClientRect();
            entry.frame = Date.now();
            entry.inView = box.top < innerHeight && box.bottom > 0;
          });
        }
        const heading = n.matches('.markdown h2') ? n : n.querySelector('.markdown h2');
        if (heading && !entry.markdown) {
          entry.markdown = at;
          requestAnimationFrame(() => {
            entry.markdownFrame = Date.now();
          });
        }
      }
    }
  }).observe(list, { childList: true, subtree: true });`;

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  return { n: sorted.length, p50: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
}

// What a first visit downloads, compressed, as build.mjs counts it (icons aside).
function firstLoadKiB() {
  const dist = join(WEBAPP_DIR, 'dist');
  const files = readdirSync(dist).filter((f) => /\.(js|css|html|webmanifest)$/.test(f));
  const total = files.reduce((n, f) => n + gzipSync(readFileSync(join(dist, f)), { level: 9 }).length, 0);
  return total / 1024;
}

const services = new Services({ openDatabase: true });
let driver;
const summary = [];
try {
  await services.start();
  console.log(`\nfirst load ${firstLoadKiB().toFixed(1)} KiB gzip (icons aside; goal <= 80 KiB)`);
  services.writeConfig();
  const user = await services.signUp(`bench-${Date.now()}@farwick.test`, 'bench-secret-1');
  driver = await startBrowser(PHONE);
  await driver.sendDevToolsCommand('Page.addScriptToEvaluateOnNewDocument', { source: PAGE_PROBE });
  await signInThroughTheForm(driver, services.appUrl, user);

  // The two processes' Date.now(): the page's reading against the middle of the round trip.
  const offsets = [];
  for (let i = 0; i < 20; i += 1) {
    const t0 = Date.now();
    const page = await driver.executeScript('return Date.now()');
    const t1 = Date.now();
    offsets.push({ offset: page - (t0 + t1) / 2, rtt: t1 - t0 });
  }
  offsets.sort((a, b) => a.rtt - b.rtt);
  console.log(`\nclock offset page - here ${offsets[0].offset.toFixed(1)} ms (best of 20 round trips, ${offsets[0].rtt} ms)`);

  let account = null;
  for (const mode of MODES) {
    if (mode === 'on') {
      // Encryption turned on by another device; this page paired from a link, as a phone would be.
      account = await makeAccountKey();
      await services.db('PUT', '_encryption', { keyId: account.keyId, since: { '.sv': 'timestamp' } });
      const offer = await makePairingOffer(account, user.uid, Date.now() + 600_000);
      await services.db('PUT', `_pairing/${offer.offerId}`, offer.record);
      await driver.get('about:blank');
      await driver.get(`${services.appUrl}#pair=${offer.code}`);
      await waitFor('paired', async () => (await driver.findElements(By.css('.paired'))).length === 1, 60_000);
    }
    const text = (key, message, plain) => (account ? sealAt(account, user.uid, key, message, 'text', plain) : plain);
    for (const history of HISTORIES) {
      // A conversation with `history` earlier prompt/answer pairs, written in one go (keys that
      // sort before any push id made now, so the new answers come last).
      const key = (await services.db('POST', '', { createdAt: Date.now(), computer: 'bench' })).name;
      const earlier = {};
      for (let i = 0; i < history; i += 1) {
        const a = `-Aold${String(i).padStart(5, '0')}a`;
        const b = `-Aold${String(i).padStart(5, '0')}b`;
        earlier[a] = { role: 'user', status: 'done', text: await text(key, a, `earlier prompt ${i}`), timestamp: 1 + 2 * i };
        earlier[b] = { role: 'assistant', status: 'done', text: await text(key, b, ANSWER(`old ${i}`)), timestamp: 2 + 2 * i };
      }
      earlier['-Azzprompt'] = { role: 'user', status: 'done', text: await text(key, '-Azzprompt', 'How did the build go?'), timestamp: 3 * history + 10 };
      await services.db('PUT', `${key}/messages`, earlier);
      await driver.get('about:blank');
      await driver.get(`${services.appUrl}#/c/${key}`);
      await waitFor('the conversation, live', async () =>
        (await driver.findElements(By.css('.message'))).length === 2 * history + 1 && (await driver.findElement(By.css('.live-state')).getAttribute('data-state')) === 'live', 60_000);
      await driver.executeScript(OBSERVER);

      const rows = [];
      for (let i = 0; i < WARMUP + SAMPLES; i += 1) {
        const marker = `bench-${i}-${Math.random().toString(36).slice(2, 8)}`;
        const id = e2e.pushId();
        const record = { role: 'assistant', status: 'done', text: await text(key, id, ANSWER(marker)), timestamp: { '.sv': 'timestamp' } };
        const written = Date.now();
        await services.db('PUT', `${key}/messages/${id}`, record);
        const replied = Date.now();
        const seen = await waitFor(`answer ${i} on screen`, () => driver.executeScript(
          'const s = window.__shown[arguments[0]]; return s && s.frame && s.markdownFrame ? { ...s, event: window.__arrived[arguments[1]] } : null', marker, id), 30_000, 20);
        if (i >= WARMUP) rows.push({ written, replied, ...seen });
        await new Promise((r) => setTimeout(r, 100 + Math.random() * 150)); // not in step with the frames
      }

      const table = [
        ['write -> stream event in the page', rows.map((r) => r.event - r.written)],
        ['write -> answer in the page (DOM)', rows.map((r) => r.dom - r.written)],
        ['write -> next frame, in view', rows.map((r) => r.frame - r.written)],
        ['write -> as Markdown in the page (DOM)', rows.map((r) => r.markdown - r.written)],
        ['write -> next frame, as Markdown', rows.map((r) => r.markdownFrame - r.written)],
        ['(the POST\'s own reply)', rows.map((r) => r.replied - r.written)],
      ];
      console.log(`\nencryption ${mode}: answer record written -> on screen, conversation with ${2 * history + 1} earlier messages, ${rows.length} samples (ms)`);
      console.log('| measured | n | p50 | p95 | max |');
      console.log('|---|---|---|---|---|');
      for (const [what, values] of table) {
        const s = stats(values);
        console.log(`| ${what} | ${s.n} | ${s.p50} | ${s.p95} | ${s.max} |`);
      }
      const outOfView = rows.filter((r) => !r.inView).length;
      if (outOfView) console.log(`${outOfView} answers were not yet in view at the next frame`);
      // Judged on the answer as Markdown: the plain text that may come first is not the answer's final form.
      const p95 = stats(rows.map((r) => r.markdownFrame - r.written)).p95;
      console.log(`goal p95 <= 300 ms: ${p95 <= 300 ? 'met' : 'NOT met'} (${p95} ms, as Markdown)`);
      const inView = stats(rows.map((r) => r.frame - r.written));
      summary.push([mode, 2 * history + 1, inView.p50, inView.p95, stats(rows.map((r) => r.markdownFrame - r.written)).p50, p95]);
    }
  }
  console.log('\nside by side: write -> next frame, in view (goal p95 <= 60 ms with decryption); as Markdown');
  console.log('| encryption | earlier messages | in view p50 | in view p95 | Markdown p50 | Markdown p95 |');
  console.log('|---|---|---|---|---|---|');
  for (const row of summary) console.log(`| ${row.join(' | ')} |`);
} finally {
  if (driver) await driver.quit().catch(() => {});
  await services.stop();
}
