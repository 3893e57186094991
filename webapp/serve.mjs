// Serves the built app on loopback for the local demo and the browser tests, with the
// config.json given on the command line (dist/ itself is left as built). Text files go out
// compressed when the browser accepts it (Brotli, else gzip), as the hosted site serves them, so
// what a phone downloads here is what it downloads there.
//
//   node webapp/serve.mjs --port 0 [--host 127.0.0.1] [--dir webapp/dist] [--config FILE]
// Prints one line once it listens: "webapp listening on http://HOST:PORT/".
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants as zlib, gzipSync } from 'node:zlib';
import { policy } from './csp.mjs';

const args = new Map();
for (let i = 2; i < process.argv.length; i += 2) args.set(process.argv[i].replace(/^--/, ''), process.argv[i + 1]);
const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(args.get('dir') || join(here, 'dist'));
const configFile = args.get('config');
const host = args.get('host') || '127.0.0.1';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.webmanifest': 'application/manifest+json',
  '.png': 'image/png',
};
const COMPRESSED = new Set(['.html', '.js', '.css', '.json', '.webmanifest']);
const HEADERS = {
  'Content-Security-Policy': policy({ loopback: true, header: true }),
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Cache-Control': 'no-cache',
};

// A file's bytes in the best encoding the request accepts. Compressed forms are kept until the
// file changes (its size or time), since Brotli at its best setting takes a while.
const encoded = new Map();
async function content(file, acceptEncoding) {
  const accepted = new Set(acceptEncoding.split(',').map((part) => part.trim().split(/\s*;\s*/))
    .filter(([, q]) => !q || !/^q=0(\.0*)?$/.test(q)).map(([name]) => name.toLowerCase()));
  const accepts = (name) => accepted.has(name);
  const encoding = !COMPRESSED.has(extname(file)) ? null : accepts('br') ? 'br' : accepts('gzip') ? 'gzip' : null;
  if (!encoding) return { body: await readFile(file), encoding: null };
  const { size, mtimeMs } = await stat(file);
  const key = `${encoding} ${file}`;
  const kept = encoded.get(key);
  if (kept && kept.size === size && kept.mtimeMs === mtimeMs) return { body: kept.body, encoding };
  const raw = await readFile(file);
  const body = encoding === 'br'
    ? brotliCompressSync(raw, { params: { [zlib.BROTLI_PARAM_QUALITY]: 11, [zlib.BROTLI_PARAM_SIZE_HINT]: raw.length } })
    : gzipSync(raw, { level: 9 });
  encoded.set(key, { size, mtimeMs, body });
  return { body, encoding };
}

const server = createServer(async (req, res) => {
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    res.writeHead(405, HEADERS).end();
    return;
  }
  let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  if (path.endsWith('/')) path += 'index.html';
  const file = path === '/config.json' && configFile ? resolve(configFile) : normalize(join(root, path));
  if (file !== resolve(configFile || '/nonexistent') && !file.startsWith(root + sep)) {
    res.writeHead(404, HEADERS).end();
    return;
  }
  try {
    const type = TYPES[extname(file)] || 'application/octet-stream';
    const { body, encoding } = await content(file, req.headers['accept-encoding'] || '');
    const headers = { ...HEADERS, 'Content-Type': type, 'Content-Length': body.length };
    if (COMPRESSED.has(extname(file))) headers.Vary = 'Accept-Encoding';
    if (encoding) headers['Content-Encoding'] = encoding;
    res.writeHead(200, headers);
    res.end(req.method === 'HEAD' ? undefined : body);
  } catch {
    res.writeHead(404, { ...HEADERS, 'Content-Type': 'text/plain' }).end('not found');
  }
});
server.listen(Number(args.get('port') || 0), host, () => {
  const { port } = server.address();
  console.log(`webapp listening on http://${host}:${port}/`);
});
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
  });
}
