// Where the conversation screen's main-thread time goes: the screen of bench/webapp_lighthouse.mjs
// (signed in, a Markdown answer and a running prompt), loaded cold in the system Chromium and
// traced at full speed, as Lighthouse's simulated phone reads it: each task's time there is
// multiplied by 4, so a task of 12.5 ms here is a long task there. Prints each such task after the
// first paint with what took its time (scripts by function, style, layout, paint), and the font
// look-ups inside it: each size and weight of a family the page uses is looked up once, by a
// round trip to the browser's process, the first time a layout needs it.
// (DevTools' CPU throttling is not used: it pauses the thread, which lands in whatever event is
// running and makes a short layout look long.)
//
//   node bench/webapp_trace.mjs [LOADS]      (LOADS=3)
// FARWICK_TRACE_DIST=DIST traces another build's dist/ the same way, after each load of this one.
// FARWICK_TRACE_ALL=1 names every trace event inside a long task, not only the usual ones.
// Then the running prompt's answer streamed into the open screen (a Markdown piece written to the
// stand-in every 20 ms for 3 s, as the relay writes chunks), traced: the layouts of each frame.
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const webapp = join(here, '..', 'webapp');
const puppeteer = createRequire(join(webapp, 'package.json'))('puppeteer-core');
const { Services } = await import(join(here, '..', 'tests', 'webapp', 'harness.mjs'));
const { seedConversation, serveBuild } = await import(join(here, 'webapp_screens.mjs'));
const LOADS = Number(process.argv[2] || 3);
const LONG_US = 12_500; // 50 ms on Lighthouse's phone, whose CPU is taken as 4x slower

async function trace(url, session) {
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROME_PATH || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
  });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 2, isMobile: true });
    await page.goto(new URL('config.json', url).href);
    await page.evaluate((s) => localStorage.setItem('farwick.session', s), JSON.stringify(session));
    await page.tracing.start({ categories: ['fonts', 'devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'blink.user_timing'] });
    await page.goto(url);
    await page.waitForSelector('.markdown:not(.interim) h2', { timeout: 60_000 });
    await new Promise((r) => setTimeout(r, 3000));
    const events = JSON.parse(Buffer.from(await page.tracing.stop()).toString()).traceEvents;
    return summarize(events);
  } finally {
    await browser.close();
  }
}

// The open screen while the running prompt's answer arrives in pieces: how many layouts each
// frame did (frames told apart by the main thread's frame starts).
const PIECES = 150;
const piece = (i) => (i % 25 === 0 ? `\n\n## Part ${i / 25}\n\n` : '') + (i % 5 === 4 ? `**step ${i}** done, ` : `word${i} `) + (i % 50 === 49 ? '\n\n| a | b |\n| --- | --- |\n| one | two |\n\n' : '');
async function streamTrace(url, session, services, key, prompt) {
  await services.db('DELETE', `${key}/messages/${prompt}/progress/chunks`);
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROME_PATH || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
  });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 2, isMobile: true });
    await page.goto(new URL('config.json', url).href);
    await page.evaluate((s) => localStorage.setItem('farwick.session', s), JSON.stringify(session));
    await page.goto(url);
    await page.waitForSelector('.markdown:not(.interim) h2', { timeout: 60_000 });
    await new Promise((r) => setTimeout(r, 1000));
    await page.tracing.start({ categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.frame'] });
    const started = Date.now();
    for (let i = 0; i < PIECES; i += 1) {
      await services.db('PUT', `${key}/messages/${prompt}/progress/chunks/c${String(i).padStart(6, '0')}`, piece(i));
      const next = started + (i + 1) * 20;
      if (next > Date.now()) await new Promise((r) => setTimeout(r, next - Date.now()));
    }
    await new Promise((r) => setTimeout(r, 1000));
    const events = JSON.parse(Buffer.from(await page.tracing.stop()).toString()).traceEvents;
    const main = events.find((e) => e.name === 'thread_name' && e.args.name === 'CrRendererMain' && events.some((x) => x.pid === e.pid && x.name === 'Layout'));
    const onMain = events.filter((e) => e.pid === main.pid && e.tid === main.tid);
    const frames = onMain.filter((e) => e.name === 'BeginMainThreadFrame').map((e) => e.ts).sort((a, b) => a - b);
    const layouts = onMain.filter((e) => e.name === 'Layout' && e.ph === 'X').map((e) => e.ts);
    const perFrame = new Map();
    for (const ts of layouts) {
      let lo = 0;
      let hi = frames.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (frames[mid] <= ts) lo = mid + 1;
        else hi = mid;
      }
      perFrame.set(lo, (perFrame.get(lo) || 0) + 1);
    }
    const counts = [...perFrame.values()];
    return { frames: frames.length, layouts: layouts.length, framesWithLayout: counts.length, max: Math.max(0, ...counts), over1: counts.filter((n) => n > 1).length };
  } finally {
    await browser.close();
  }
}

function summarize(events) {
  const main = events.find((e) => e.name === 'thread_name' && e.args.name === 'CrRendererMain' &&
    events.some((x) => x.pid === e.pid && x.name === 'firstContentfulPaint'));
  const fcp = events.find((e) => e.name === 'firstContentfulPaint' && e.pid === main.pid);
  const onMain = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X');
  const tasks = onMain.filter((e) => e.name === 'RunTask' && e.dur >= LONG_US && e.ts >= fcp.ts);
  const lookups = onMain.filter((e) => e.name === 'FontCache::GetFontPlatformData');
  const out = [];
  for (const t of tasks) {
    const parts = new Map();
    const inside = onMain.filter((e) => e !== t && e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur);
    for (const e of inside) {
      let name = null;
      if (e.name === 'FunctionCall') name = `js ${e.args.data.functionName || '(anonymous)'} ${(e.args.data.url || '').split('/').pop()}:${e.args.data.lineNumber}`;
      else if (e.name === 'EvaluateScript' || e.name === 'v8.evaluateModule') name = `evaluate ${(e.args.data && e.args.data.url || '').split('/').pop()}`;
      else if (['Layout', 'UpdateLayoutTree', 'Paint', 'PrePaint', 'ParseHTML', 'ParseAuthorStyleSheet', 'MajorGC', 'MinorGC', 'Commit', 'FireAnimationFrame', 'TimerFire', 'EventDispatch', 'RunMicrotasks', 'XHRReadyStateChange', 'ResourceReceivedData'].includes(e.name)) name = e.name;
      else if (process.env.FARWICK_TRACE_ALL) name = e.name;
      if (name) parts.set(name, (parts.get(name) || 0) + e.dur / 1000);
    }
    const fonts = lookups.filter((e) => e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur);
    if (fonts.length) parts.set(`${fonts.length} font look-ups`, fonts.reduce((sum, e) => sum + e.dur / 1000, 0));
    out.push({ at: Math.round((t.ts - fcp.ts) / 1000), ms: Math.round(t.dur / 1000), parts: [...parts].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([n, d]) => `${n} ${d.toFixed(0)}`) });
  }
  out.fontLookups = lookups.length;
  out.fontMs = lookups.reduce((sum, e) => sum + e.dur / 1000, 0);
  return out;
}

function print(name, loads) {
  console.log(`\n${name}`);
  loads.forEach((tasks, i) => {
    const blocking = tasks.reduce((sum, t) => sum + 4 * t.ms - 50, 0);
    console.log(`load ${i + 1}: tasks >= 12.5 ms after FCP: ${tasks.map((t) => t.ms).join(' ') || 'none'} (times 4, over 50: ${blocking} ms); font look-ups in the load: ${tasks.fontLookups} (${tasks.fontMs.toFixed(0)} ms)`);
    for (const t of tasks) console.log(`  +${t.at} ms: ${t.ms} ms: ${t.parts.join(', ')}`);
  });
}

const services = new Services({ openDatabase: true });
let other = null;
try {
  await services.start();
  services.writeConfig();
  const { session, key } = await seedConversation(services, 'trace');
  if (process.env.FARWICK_TRACE_DIST) other = await serveBuild(process.env.FARWICK_TRACE_DIST, services.configFile);
  const mine = [];
  const theirs = [];
  for (let i = 0; i < LOADS; i += 1) {
    mine.push(await trace(`${services.appUrl}#/c/${key}`, session));
    if (other) theirs.push(await trace(`${other.url}#/c/${key}`, session));
  }
  if (other) print(`baseline ${process.env.FARWICK_TRACE_DIST}`, theirs);
  print('this build', mine);
  const messages = await services.db('GET', `${key}/messages`);
  const prompt = Object.keys(messages).find((k) => messages[k].status === 'processing');
  const streamed = (label, s) => console.log(`${label}: ${PIECES} pieces in 3 s: ${s.frames} frames, ${s.layouts} layouts in ${s.framesWithLayout} of them; most in one frame ${s.max}; frames with more than one: ${s.over1}`);
  console.log('\nthe answer streaming into the open screen');
  for (let i = 0; i < LOADS; i += 1) {
    streamed(`this build, run ${i + 1}`, await streamTrace(`${services.appUrl}#/c/${key}`, session, services, key, prompt));
    if (other) streamed(`baseline, run ${i + 1}`, await streamTrace(`${other.url}#/c/${key}`, session, services, key, prompt));
  }
} finally {
  if (other) other.child.kill();
  await services.stop();
}
