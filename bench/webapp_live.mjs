// The answer as it is written, on the phone: the real `farwick --headless` runs a CLI double that
// prints a 100 KiB answer in 2 000 pieces over 10 s, and the app in headless Chromium (phone size)
// shows the text so far. Two builds in one run, taking turns, so both see the same load:
//
//   node bench/webapp_live.mjs NEW_FARWICK [OLD_FARWICK] [ANSWERS]   (ANSWERS=3 per build)
//
// Measured per build:
//   printed -> on screen  every piece of the answer carries a marker "wNNNN"; the double notes when
//                         it printed the piece (CLAUDE_DOUBLE_DELTA_LOG), the page notes, at each
//                         animation frame, the newest marker at the end of the text shown under
//                         the running prompt (all markers before it are on screen too); pieces
//                         never shown there before the answer took the panel's place are counted
//                         apart ("pieces seen");
//   written / answer      bytes of the bodies the relay wrote under the prompt's progress (the
//                         stand-in's request log) per byte of the answer;
//   downloaded / answer   bytes of the stream events about the progress that reached the page.
// A build whose relay does not ask the CLI for partial messages gets the pieces as short
// assistant messages of their own instead (the double's other mode), so its progress text grows
// the way that relay can show it. Clocks: the double's time.time() and the page's Date.now() read
// the same system clock.
import { chmodSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const { By, PHONE, Services, SOURCE_DIR, signInThroughTheForm, startBrowser, waitFor } = await import(join(here, '..', 'tests', 'webapp', 'harness.mjs'));

const NEW = process.argv[2] || join(here, '..', 'build-bench', 'farwick');
const OLD = process.argv[3] || '';
const ANSWERS = Number(process.argv[4] || 3);
const PIECES = 2000;
const ANSWER_BYTES = 100 * 1024;
const SPREAD_MS = 10_000;

// Pieces of equal length, each starting with its marker; ASCII, so characters are bytes.
function answerText() {
  const filler = ' the relay answer grows while claude writes it and the phone';
  const each = Math.floor(ANSWER_BYTES / PIECES);
  let text = '';
  const ends = [];
  for (let i = 0; i < PIECES; i += 1) {
    const marker = `w${String(i).padStart(4, '0')}`;
    text += (marker + filler).slice(0, each - 1) + (i % 40 === 39 ? '\n' : ' ');
    ends.push(text.indexOf(marker, text.length - each) + marker.length);
  }
  text = text.padEnd(ANSWER_BYTES, '.');
  return { text, ends };
}

const PAGE_PROBE = `
  window.__progressBytes = 0;
  const Real = window.EventSource;
  window.EventSource = class extends Real {
    constructor(...args) {
      super(...args);
      const note = (e) => {
        if (String(e.data).includes('/progress')) window.__progressBytes += ('event: ' + e.type + '\\ndata: ' + e.data + '\\n\\n').length;
      };
      this.addEventListener('put', note);
      this.addEventListener('patch', note);
    }
  };
  window.__newest = [];  // [marker number, first frame time it was the newest or later]
  let best = -1;
  const look = () => {
    const box = document.querySelector('.message.assistant.live .so-far') || document.querySelector('.progress .so-far');
    if (box) {
      const tail = box.textContent.slice(-400);
      let found = -1;
      for (const m of tail.matchAll(/w(\\d{4})/g)) found = Math.max(found, Number(m[1]));
      if (found > best) {
        best = found;
        window.__newest.push([found, Date.now()]);
      }
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);`;

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  return { n: sorted.length, p50: Math.round(at(0.5)), p95: Math.round(at(0.95)), max: Math.round(sorted[sorted.length - 1]) };
}

const { text: ANSWER, ends: MARKER_ENDS } = answerText();
const services = new Services({ openDatabase: true });
let driver;
const results = new Map(); // build label -> {latencies, written, downloaded, answers}
try {
  await services.start();
  services.writeConfig();
  const user = await services.signUp(`live-${Date.now()}@farwick.test`, 'bench-secret-1');
  const answerFile = join(services.dir, 'bench-answer.txt');
  writeFileSync(answerFile, ANSWER);
  const deltaLog = join(services.dir, 'bench-deltas.jsonl');
  const cli = join(services.dir, 'claude-double.sh');
  const benchCli = `#!/bin/sh
HOME='${join(services.dir, 'cli-home')}' CLAUDE_DOUBLE_RESULT="$(cat '${answerFile}')" CLAUDE_DOUBLE_DELTAS=${PIECES} CLAUDE_DOUBLE_DELTA_MS=${SPREAD_MS} CLAUDE_DOUBLE_DELTA_LOG='${deltaLog}' exec python3 '${join(SOURCE_DIR, 'tests', 'support', 'claude_double.py')}' "$@"
`;

  driver = await startBrowser(PHONE);
  await driver.sendDevToolsCommand('Page.addScriptToEvaluateOnNewDocument', { source: PAGE_PROBE });
  await signInThroughTheForm(driver, services.appUrl, user);

  const builds = [['new', NEW], ...(OLD ? [['old', OLD]] : [])];
  for (let round = 0; round < ANSWERS; round += 1) {
    for (const [label, binary] of builds) {
      if (services.farwick) {
        const gone = new Promise((r) => services.farwick.child.once('exit', r));
        services.farwick.child.kill('SIGTERM');
        await gone;
      }
      await services.startFarwick(binary);
      writeFileSync(cli, benchCli); // in place of the harness's double: the relay reads it at each run
      chmodSync(cli, 0o755);
      await waitFor(`${label} farwick reporting`, async () => {
        const computers = await services.db('GET', '_computers');
        return computers && Object.values(computers).some((c) => c.status === 'idle' && Date.now() - c.lastSeen < 5_000);
      }, 120_000, 250);
      rmSync(deltaLog, { force: true });
      await services.knob('DELETE', 'requests');

      await driver.get('about:blank');
      await driver.get(`${services.appUrl}#/new`);
      await waitFor('the prompt box', async () => (await driver.findElements(By.css('textarea[name=prompt]'))).length === 1);
      await driver.findElement(By.css('textarea[name=prompt]')).sendKeys(`write it out (${label} ${round})`);
      await driver.findElement(By.css('button.send')).click();
      await waitFor('the answer', async () => (await driver.findElements(By.css('.message.assistant'))).length === 1, 120_000, 250);
      const key = await driver.executeScript("return decodeURIComponent(location.hash.slice('#/c/'.length))");
      await waitFor('the prompt done', async () => {
        const messages = await services.db('GET', `${key}/messages`);
        return Object.values(messages || {}).some((m) => m.role === 'user' && m.status === 'done');
      }, 60_000, 250);

      const newest = await driver.executeScript('return window.__newest');
      const downloaded = await driver.executeScript('return window.__progressBytes');
      const printed = readFileSync(deltaLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
      const latencies = [];
      let p = 0;
      let n = 0;
      for (let i = 0; i < PIECES; i += 1) {
        while (p < printed.length && printed[p].end < MARKER_ENDS[i]) p += 1;
        while (n < newest.length && newest[n][0] < i) n += 1;
        if (p < printed.length && n < newest.length) latencies.push(newest[n][1] - printed[p].at * 1000);
      }
      const requests = await services.knob('GET', 'requests');
      const written = requests
        .filter((r) => (r.method === 'PUT' || r.method === 'PATCH') && r.path.includes(`/${key}/messages/`) && r.path.includes('/progress'))
        .reduce((sum, r) => sum + Buffer.byteLength(r.body || ''), 0);
      const entry = results.get(label) || { latencies: [], written: 0, downloaded: 0, answers: 0, unseen: 0 };
      entry.latencies.push(...latencies);
      entry.unseen += PIECES - latencies.length;
      entry.written += written;
      entry.downloaded += downloaded;
      entry.answers += 1;
      results.set(label, entry);
      console.log(`${label} round ${round}: ${latencies.length} of ${PIECES} pieces seen while it ran, ${written} B written, ${downloaded} B downloaded`);
    }
  }

  console.log(`\nCLI piece printed -> on the phone's screen, and progress bytes per answer byte (${ANSWER_BYTES} B answer in ${PIECES} pieces over ${SPREAD_MS / 1000} s)`);
  console.log('| build | answers | pieces seen | p50 ms | p95 ms | max ms | written / answer | downloaded / answer |');
  console.log('|---|---|---|---|---|---|---|---|');
  for (const [label, r] of results) {
    const s = r.latencies.length ? stats(r.latencies) : { p50: '-', p95: '-', max: '-' };
    const per = (bytes) => (bytes / (r.answers * ANSWER_BYTES)).toFixed(2);
    console.log(`| ${label} | ${r.answers} | ${r.latencies.length} of ${r.answers * PIECES} | ${s.p50} | ${s.p95} | ${s.max} | ${per(r.written)} | ${per(r.downloaded)} |`);
  }
  const fresh = results.get('new');
  if (fresh && fresh.latencies.length) {
    const s = stats(fresh.latencies);
    console.log(`goal p50 <= 300 ms, p95 <= 500 ms: ${s.p50 <= 300 && s.p95 <= 500 ? 'met' : 'NOT met'}`);
  }
} finally {
  if (driver) await driver.quit().catch(() => {});
  await services.stop();
}
