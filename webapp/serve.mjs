// Serves the built app on loopback for the local demo and the browser tests, with the
// config.json given on the command line (dist/ itself is left as built).
//
//   node webapp/serve.mjs --port 0 [--host 127.0.0.1] [--dir webapp/dist] [--config FILE]
// Prints one line once it listens: "webapp listening on http://HOST:PORT/".
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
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
const HEADERS = {
  'Content-Security-Policy': policy({ loopback: true, header: true }),
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Cache-Control': 'no-cache',
};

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
    const body = await readFile(file);
    res.writeHead(200, { ...HEADERS, 'Content-Type': TYPES[extname(file)] || 'application/octet-stream', 'Content-Length': body.length });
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
