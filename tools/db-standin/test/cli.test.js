'use strict';
// The stand-in as a program: its one line on stdout, start-up time, and clean stops.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { request } = require('../test-helpers');

const SERVER = path.join(__dirname, '..', 'server.js');
const LINE = /^db-standin listening on http:\/\/127\.0\.0\.1:(\d+)$/;

function start(args = [], { stdin = 'ignore' } = {}) {
  const t0 = Date.now();
  const child = spawn(process.execPath, [SERVER, '--port', '0', ...args], { stdio: [stdin, 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const ready = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ line: out.split('\n')[0], ms: Date.now() - t0 });
    });
    exited.then((e) => reject(new Error(`exited before listening: ${JSON.stringify(e)} ${err}`)));
  });
  ready.catch(() => {}); // a test that expects the exit does not wait for readiness
  return { child, ready, exited, output: () => out, errors: () => err };
}

test('prints exactly one line once listening, quickly, and stops on SIGTERM', async () => {
  const s = start();
  const { line, ms } = await s.ready;
  assert.match(line, LINE);
  assert.ok(ms < 3000, `started in ${ms} ms`); // well under a second on an idle machine
  const port = Number(line.match(LINE)[1]);
  assert.ok(port > 0);
  const r = await request(`http://127.0.0.1:${port}/_standin/data`);
  assert.equal(r.status, 200);
  s.child.kill('SIGTERM');
  const e = await s.exited;
  assert.equal(e.code, 0);
  assert.equal(s.output(), line + '\n');
});

test('stops on SIGINT, even with a keep-alive connection open', async () => {
  const http = require('node:http');
  const s = start();
  const { line } = await s.ready;
  const url = line.match(/http:\S+/)[0];
  const agent = new http.Agent({ keepAlive: true });
  await request(`${url}/_standin/data`, { agent });
  const t0 = Date.now();
  s.child.kill('SIGINT');
  const e = await s.exited;
  agent.destroy();
  assert.equal(e.code, 0);
  assert.ok(Date.now() - t0 < 1500);
});

test('--open, --host and --no-request-log', async () => {
  const s = start(['--open', '--host', '127.0.0.1', '--no-request-log']);
  const { line } = await s.ready;
  const url = line.match(/http:\S+/)[0];
  const r = await request(`${url}/x.json`, { method: 'PUT', body: 1 });
  assert.equal(r.status, 200);
  assert.deepEqual((await request(`${url}/_standin/requests`)).json, []);
  s.child.kill('SIGTERM');
  await s.exited;
});

test('--exit-on-stdin-close: ends when the starting process closes its stdin', async () => {
  const s = start(['--exit-on-stdin-close'], { stdin: 'pipe' });
  await s.ready;
  s.child.stdin.end();
  const e = await s.exited;
  assert.equal(e.code, 0);
});

test('bad arguments exit 2', async () => {
  const s = start(['--bogus']);
  const e = await s.exited;
  assert.equal(e.code, 2);
  assert.match(s.errors(), /unknown argument/);
});
