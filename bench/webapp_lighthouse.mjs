// Lighthouse (webapp/node_modules, pinned) on the built app served on loopback by
// webapp/serve.mjs: mobile form factor, Lighthouse's simulated slow 4G and 4x slower CPU, the
// system Chromium headless. Two screens, each loaded cold (a fresh browser profile per run, no
// service worker yet):
// - sign-in: a fresh phone's first load with the services configured (config.json served);
// - conversation: signed in (the saved session put into the profile beforehand, on the
//   config.json page, so no service worker is registered yet), showing a Markdown answer
//   (heading, table, code, list) and a running prompt with its progress, live from the database
//   stand-in; the Authentication emulator renews the token.
// Lighthouse's node interface drives a puppeteer page, so the seeded storage is kept.
//
//   node bench/webapp_lighthouse.mjs [RUNS]      (RUNS=3; the median of each score is shown)
// FARWICK_LIGHTHOUSE_KEEP=DIR keeps each screen's last report there (JSON).
// FARWICK_LIGHTHOUSE_BASELINE=DIST also audits another build (its dist/ directory, served the
// same way against the same services), one run of it after each run of this one, so a change in
// the machine's load falls on both alike.
import { writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const webapp = join(here, '..', 'webapp');
const requireFromApp = createRequire(join(webapp, 'package.json'));
const { default: lighthouse } = await import(pathToFileURL(requireFromApp.resolve('lighthouse')).href);
const puppeteer = requireFromApp('puppeteer-core');
const { Services } = await import(join(here, '..', 'tests', 'webapp', 'harness.mjs'));
const { seedConversation, serveBuild } = await import(join(here, 'webapp_screens.mjs'));

const RUNS = Number(process.argv[2] || 3);
const CATEGORIES = ['performance', 'accessibility', 'best-practices'];
const METRICS = ['first-contentful-paint', 'largest-contentful-paint', 'total-blocking-time', 'cumulative-layout-shift', 'speed-index'];
const CHROME = process.env.CHROME_PATH || '/usr/bin/chromium';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function audit(url, seedSession) {
  const browser = await puppeteer.launch({
    executablePath: CHROME,
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
  });
  try {
    const page = await browser.newPage();
    if (seedSession) {
      await page.goto(new URL('config.json', url).href);
      await page.evaluate((s) => localStorage.setItem('farwick.session', s), JSON.stringify(seedSession));
    }
    const result = await lighthouse(url, {
      output: 'json', logLevel: 'error', onlyCategories: CATEGORIES, formFactor: 'mobile',
      throttlingMethod: 'simulate', disableStorageReset: Boolean(seedSession),
    }, undefined, page);
    if (process.env.FARWICK_LIGHTHOUSE_KEEP && result.artifacts && result.artifacts.Trace) {
      result.lhr.keptTrace = result.artifacts.Trace.traceEvents;
    }
    return result.lhr;
  } finally {
    await browser.close();
  }
}

function report(name, url, runs) {
  const last = runs[runs.length - 1];
  console.log(`\n${name}: ${url}, ${runs.length} runs, Lighthouse ${last.lighthouseVersion}, ${last.environment.hostUserAgent.match(/Chrome\/\S+/)[0]}`);
  console.log('| category | runs | median | goal >= 95 |');
  console.log('|---|---|---|---|');
  for (const c of CATEGORIES) {
    const scores = runs.map((r) => Math.round(r.categories[c].score * 100));
    console.log(`| ${c} | ${scores.join(' ')} | ${median(scores)} | ${median(scores) >= 95 ? 'met' : 'NOT met'} |`);
  }
  console.log(`| metric, median | ${METRICS.join(' | ')} |`);
  console.log(`|---|${METRICS.map(() => '---').join('|')}|`);
  console.log(`| | ${METRICS.map((m) => {
    const v = median(runs.map((r) => r.audits[m].numericValue));
    return m === 'cumulative-layout-shift' ? v.toFixed(3) : `${Math.round(v)} ms`;
  }).join(' | ')} |`);
  // What kept a score down, from the last run: every weighted audit that did not pass.
  const failing = [];
  for (const c of CATEGORIES) {
    for (const ref of last.categories[c].auditRefs) {
      const a = last.audits[ref.id];
      if (ref.weight > 0 && a.score !== null && a.score < 1) failing.push(`${c}: ${ref.id} (${a.score})${a.displayValue ? ` ${a.displayValue}` : ''}`);
    }
  }
  const opportunities = Object.values(last.audits)
    .filter((a) => a.details && a.details.type === 'opportunity' && a.score !== null && a.score < 1)
    .map((a) => `${a.id}${a.displayValue ? ` (${a.displayValue})` : ''}`);
  if (failing.length) console.log(`weighted audits not passed: ${failing.join('; ')}`);
  if (opportunities.length) console.log(`opportunities named: ${opportunities.join('; ')}`);
  if (last.runWarnings.length) console.log(`warnings: ${last.runWarnings.join('; ')}`);
}

const services = new Services({ openDatabase: true });
let baseline = null;
try {
  await services.start();
  services.writeConfig();
  const { session, key } = await seedConversation(services, 'lighthouse');
  if (process.env.FARWICK_LIGHTHOUSE_BASELINE) baseline = await serveBuild(process.env.FARWICK_LIGHTHOUSE_BASELINE, services.configFile);
  const screens = [['sign-in', '', null], ['conversation', `#/c/${key}`, session]];
  for (const [name, path, seed] of screens) {
    const url = `${services.appUrl}${path}`;
    const runs = [];
    const baselineRuns = [];
    for (let i = 0; i < RUNS; i += 1) {
      runs.push(await audit(url, seed));
      if (baseline) baselineRuns.push(await audit(`${baseline.url}${path}`, seed));
    }
    if (baseline) report(`${name} (baseline ${process.env.FARWICK_LIGHTHOUSE_BASELINE})`, `${baseline.url}${path}`, baselineRuns);
    report(name, url, runs);
    if (process.env.FARWICK_LIGHTHOUSE_KEEP) {
      const file = join(process.env.FARWICK_LIGHTHOUSE_KEEP, `lighthouse-${name}.json`);
      const { keptTrace, ...lhr } = runs[runs.length - 1];
      writeFileSync(file, JSON.stringify(lhr));
      if (keptTrace) writeFileSync(join(process.env.FARWICK_LIGHTHOUSE_KEEP, `trace-${name}.json`), JSON.stringify(keptTrace));
      console.log(`the last report: ${file}`);
    }
  }
} finally {
  if (baseline) baseline.child.kill();
  await services.stop();
}
