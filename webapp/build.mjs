// Builds the web app into dist/: the script bundled by esbuild (app.js, any chunks it imports when
// needed, and the Markdown worker), one stylesheet, the page with its Content-Security-Policy, the
// manifest, the icons (drawn by icons/make_icons.py) and the service worker (bundled) with this
// build's file list. Nothing is loaded from elsewhere at run time.
//
//   node build.mjs            (npm run build)
// With FARWICK_FIREBASE_API_KEY and FARWICK_FIREBASE_DB_URL set (and optionally
// FARWICK_AUTH_EMULATOR_HOST) it also writes dist/config.json for a deploy.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import * as esbuild from 'esbuild';
import { policy } from './csp.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const src = join(here, 'src');
const dist = join(here, 'dist');
const repo = join(here, '..');

rmSync(dist, { recursive: true, force: true });
mkdirSync(join(dist, 'icons'), { recursive: true });

const script = await esbuild.build({
  entryPoints: { app: join(src, 'main.js') },
  bundle: true,
  format: 'esm',
  splitting: true,
  chunkNames: '[name]-[hash]',
  metafile: true,
  absWorkingDir: here,
  target: ['es2022', 'chrome111', 'safari16.4', 'firefox115'],
  minify: true,
  legalComments: 'none',
  outdir: dist,
  logLevel: 'warning',
});
const worker = await esbuild.build({
  entryPoints: { 'markdown-worker': join(src, 'markdown_worker.js') },
  bundle: true,
  format: 'iife', // a classic worker: module workers came late to some phones' browsers
  target: ['es2022', 'chrome111', 'safari16.4', 'firefox115'],
  minify: true,
  legalComments: 'none',
  metafile: true,
  absWorkingDir: here,
  outdir: dist,
  logLevel: 'warning',
});
await esbuild.build({
  entryPoints: { app: join(src, 'app.css') },
  bundle: true,
  minify: true,
  outdir: dist,
  logLevel: 'warning',
});

// The page allows the hosted services and, for the local demo, loopback; the hosted site's
// header (firebase.json) allows only the hosted services, and a browser enforces both.
const page = readFileSync(join(src, 'index.html'), 'utf8').replace('__CSP__', policy({ loopback: true }));
writeFileSync(join(dist, 'index.html'), page);
copyFileSync(join(src, 'manifest.webmanifest'), join(dist, 'manifest.webmanifest'));

// Icons at the sizes install prompts ask for, drawn at each size rather than scaled.
for (const size of [192, 512]) {
  execFileSync('python3', ['-B', '-c',
    'import sys; sys.path.insert(0, sys.argv[1]); import make_icons as m; ' +
    'open(sys.argv[3], "wb").write(m.png(int(sys.argv[2]), m.render(int(sys.argv[2]), tray=False)))',
    join(repo, 'icons'), String(size), join(dist, 'icons', `icon-${size}.png`)]);
}

// Every script file esbuild wrote (app.js and its chunks), so the app starts offline complete.
const scripts = [script, worker].flatMap((b) => Object.keys(b.metafile.outputs)).map((f) => relative(dist, resolve(here, f)).split(sep).join('/')).sort();
const shell = ['./', 'index.html', ...scripts, 'app.css', 'manifest.webmanifest', 'icons/icon-192.png', 'icons/icon-512.png'];
const hash = createHash('sha256');
for (const f of shell.slice(1)) hash.update(readFileSync(join(dist, f)));
const version = hash.digest('hex').slice(0, 16);
// The service worker is bundled too (it decides a request from a notification with the app's own
// code), as a classic script: module service workers came late to some phones' browsers.
await esbuild.build({
  entryPoints: { sw: join(src, 'sw.js') },
  bundle: true,
  format: 'iife',
  target: ['es2022', 'chrome111', 'safari16.4', 'firefox115'],
  minify: true,
  legalComments: 'none',
  define: { FARWICK_SHELL_VERSION: JSON.stringify(version), FARWICK_SHELL_FILES: JSON.stringify(shell) },
  absWorkingDir: here,
  outdir: dist,
  logLevel: 'warning',
});

const { FARWICK_FIREBASE_API_KEY: apiKey, FARWICK_FIREBASE_DB_URL: databaseURL, FARWICK_AUTH_EMULATOR_HOST: authEmulatorHost } = process.env;
if (apiKey && databaseURL) {
  writeFileSync(join(dist, 'config.json'), `${JSON.stringify({ apiKey, databaseURL, ...(authEmulatorHost ? { authEmulatorHost } : {}) }, null, 2)}\n`);
}

// What a first visit downloads, compressed (icons aside): the figure to keep small. A signed-in
// start also fetches the chunks, so they are counted.
let total = 0;
for (const f of ['index.html', ...scripts, 'app.css', 'manifest.webmanifest', 'sw.js']) total += gzipSync(readFileSync(join(dist, f)), { level: 9 }).length;
console.log(`webapp: built ${version} in ${dist}; first load ${(total / 1024).toFixed(1)} KiB gzip (icons aside)`);
