'use strict';
// The database stand-in's cost of judging writes by database.rules.json, side by side with
// --open, for a branch of 100, 1 000 and 10 000 messages in one conversation:
//   - one POST of a message over HTTP (keep-alive), with the rules and with --open;
//   - the rules' judgement alone, as the stand-in makes it (views of its own tree), and as the
//     simulator's own data store built anew from the tree for each write would cost.
//
//   node bench/standin_rules.cjs [WRITES]      (WRITES=400 per size)

const http = require('node:http');
const targaryen = require('../tools/node_modules/targaryen');
const { Standin } = require('../tools/db-standin/server');
const { Rules, loadRulesFile, DEFAULT_RULES_FILE } = require('../tools/db-standin/rules');

const WRITES = Number(process.argv[2] || 400);
const SIZES = [100, 1000, 10000];

function token(uid) {
  const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const now = Math.floor(Date.now() / 1000);
  return `${b64({ alg: 'none', typ: 'JWT' })}.${b64({ user_id: uid, sub: uid, iat: now, exp: now + 3600 })}.`;
}

function branch(messages) {
  const m = {};
  for (let i = 0; i < messages; i++) {
    m[`m${String(i).padStart(6, '0')}`] = { role: i % 2 ? 'assistant' : 'user', text: `message ${i} `.repeat(8), status: 'done', timestamp: 1_800_000_000_000 + i };
  }
  return { sessions: { u1: { conv: { title: 't', messages: m }, _heartbeat: 1 } } };
}

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function summary(ms) {
  const s = [...ms].sort((a, b) => a - b);
  return { p50: quantile(s, 0.5), p95: quantile(s, 0.95) };
}

function post(agent, port, path, body) {
  return new Promise((resolve, reject) => {
    const data = Buffer.from(JSON.stringify(body));
    const req = http.request({ host: '127.0.0.1', port, path, method: 'POST', agent, headers: { 'Content-Type': 'application/json', 'Content-Length': data.length } }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`status ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(data);
  });
}

async function httpWrites(open, messages) {
  const standin = new Standin({ open, requestLog: false });
  standin.tree.replaceAll(branch(messages));
  await standin.listen(0, '127.0.0.1');
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const path = `/sessions/u1/conv/messages.json?auth=${token('u1')}`;
  const ms = [];
  try {
    for (let i = 0; i < WRITES; i++) {
      const t0 = process.hrtime.bigint();
      await post(agent, standin.port, path, { role: 'user', text: `more ${i}`, status: 'pending', timestamp: { '.sv': 'timestamp' } });
      ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
  } finally {
    agent.destroy();
    await standin.close();
  }
  return summary(ms);
}

function judgeOnly(messages, rebuild) {
  const ruleset = loadRulesFile(DEFAULT_RULES_FILE);
  const rules = new Rules(ruleset);
  const { Tree } = require('../tools/db-standin/tree');
  const tree = new Tree();
  tree.replaceAll(branch(messages));
  const check = { uid: 'u1', claims: {} };
  const ms = [];
  for (let i = 0; i < WRITES; i++) {
    const segs = ['sessions', 'u1', 'conv', 'messages', `n${String(i).padStart(6, '0')}`];
    const prepared = tree.prepareSet(segs, { role: 'user', text: `more ${i}` });
    const t0 = process.hrtime.bigint();
    if (rebuild) {
      const db = targaryen.database(ruleset, tree.root).as({ uid: 'u1' });
      if (!db.write(segs.join('/'), prepared.stored, { now: prepared.time }).allowed) throw new Error('refused');
    } else {
      if (!rules.mayWrite(check, tree.root, segs, [prepared], prepared.time)) throw new Error('refused');
    }
    ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
    tree.applySet(prepared);
  }
  return summary(ms);
}

async function main() {
  const f = (x) => x.toFixed(3);
  console.log(`node ${process.version}, ${WRITES} writes per size, times in ms (p50 / p95)\n`);
  // One unmeasured round first, so the first size does not carry the JIT's warm-up.
  await httpWrites(false, 100);
  await httpWrites(true, 100);
  judgeOnly(100, false);
  judgeOnly(100, true);
  console.log('| messages | POST, rules | POST, --open | judgement, views | judgement, store built anew |');
  console.log('|---|---|---|---|---|');
  for (const n of SIZES) {
    const ruled = await httpWrites(false, n);
    const open = await httpWrites(true, n);
    const kept = judgeOnly(n, false);
    const anew = judgeOnly(n, true);
    console.log(`| ${n} | ${f(ruled.p50)} / ${f(ruled.p95)} | ${f(open.p50)} / ${f(open.p95)} | ${f(kept.p50)} / ${f(kept.p95)} | ${f(anew.p50)} / ${f(anew.p95)} |`);
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
