// Lighthouse (webapp/node_modules, pinned) on the built app served on loopback by
// webapp/serve.mjs: mobile form factor, Lighthouse's simulated slow 4G and 4x slower CPU, the
// system Chromium headless. The page audited is a fresh phone's first load with the services
// configured (config.json served): the sign-in screen. Each run is a fresh browser profile.
//
//   node bench/webapp_lighthouse.mjs [RUNS]      (RUNS=3; the median of each score is shown)
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const webapp = join(here, '..', 'webapp');
const RUNS = Number(process.argv[2] || 3);
const CATEGORIES = ['performance', 'accessibility', 'best-practices'];
const dir = mkdtempSync(join(tmpdir(), 'farwick-lighthouse-'));

execFileSync(process.execPath, [join(webapp, 'build.mjs')], { stdio: 'inherit' });
// Services on loopback ports nobody listens on: the sign-in screen contacts neither.
const config = join(dir, 'config.json');
writeFileSync(config, JSON.stringify({ apiKey: 'fake-api-key', databaseURL: 'http://127.0.0.1:9', authEmulatorHost: '127.0.0.1:9' }));
const server = spawn(process.execPath, [join(webapp, 'serve.mjs'), '--port', '0', '--config', config], { stdio: ['ignore', 'pipe', 'inherit'] });
const url = await new Promise((resolve, reject) => {
  let out = '';
  server.stdout.on('data', (d) => {
    out += d;
    const m = /webapp listening on (\S+)/.exec(out);
    if (m) resolve(m[1]);
  });
  server.on('exit', (code) => reject(new Error(`serve.mjs exited with ${code}`)));
});

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const runs = [];
try {
  for (let i = 0; i < RUNS; i += 1) {
    const report = join(dir, `report-${i}.json`);
    execFileSync(join(webapp, 'node_modules', '.bin', 'lighthouse'), [url,
      '--form-factor=mobile', '--throttling-method=simulate', `--only-categories=${CATEGORIES.join(',')}`,
      '--chrome-flags=--headless=new --no-sandbox --disable-dev-shm-usage --disable-gpu',
      '--output=json', `--output-path=${report}`, '--quiet'],
    { env: { ...process.env, CHROME_PATH: process.env.CHROME_PATH || '/usr/bin/chromium' }, stdio: ['ignore', 'ignore', 'inherit'], timeout: 300_000 });
    runs.push(JSON.parse(readFileSync(report, 'utf8')));
  }
} finally {
  server.kill('SIGTERM');
}

const last = runs[runs.length - 1];
console.log(`\nLighthouse ${last.lighthouseVersion}, ${last.environment.hostUserAgent.match(/Chrome\/\S+/)[0]}, mobile (simulated slow 4G, 4x CPU), ${url} (sign-in screen), ${RUNS} runs`);
console.log('| category | runs | median | goal |');
console.log('|---|---|---|---|');
for (const c of CATEGORIES) {
  const scores = runs.map((r) => Math.round(r.categories[c].score * 100));
  console.log(`| ${c} | ${scores.join(' ')} | ${median(scores)} | ${median(scores) >= 95 ? 'met' : 'NOT met'} (>= 95) |`);
}
const metrics = ['first-contentful-paint', 'largest-contentful-paint', 'total-blocking-time', 'cumulative-layout-shift', 'speed-index'];
console.log(`\n| metric (median) | ${metrics.join(' | ')} |`);
console.log(`|---|${metrics.map(() => '---').join('|')}|`);
console.log(`| value | ${metrics.map((m) => {
  const v = median(runs.map((r) => r.audits[m].numericValue));
  return m === 'cumulative-layout-shift' ? v.toFixed(3) : `${Math.round(v)} ms`;
}).join(' | ')} |`);

// What kept a score down, from the last run: every weighted audit that did not pass.
const failing = [];
for (const c of CATEGORIES) {
  for (const ref of last.categories[c].auditRefs) {
    const a = last.audits[ref.id];
    if (ref.weight > 0 && a.score !== null && a.score < 1) failing.push(`${c}: ${ref.id} (${a.score}) ${a.displayValue || ''}`.trim());
  }
}
const opportunities = Object.values(last.audits)
  .filter((a) => a.details && a.details.type === 'opportunity' && a.score !== null && a.score < 1)
  .map((a) => `${a.id}${a.displayValue ? ` (${a.displayValue})` : ''}`);
if (failing.length) console.log(`\nweighted audits not passed: ${failing.join('; ')}`);
if (opportunities.length) console.log(`opportunities named: ${opportunities.join('; ')}`);
if (process.env.FARWICK_KEEP_LIGHTHOUSE) console.log(`reports kept in ${dir}`);
else rmSync(dir, { recursive: true, force: true });
