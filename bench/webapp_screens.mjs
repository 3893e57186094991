// What the phone app's screen benchmarks share: the conversation they open (a finished prompt with
// a Markdown answer: heading, table, code, list; and a running prompt with its progress), written
// for a new account, and another build of the app served beside this one.
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const webapp = join(dirname(fileURLToPath(import.meta.url)), '..', 'webapp');
const ANSWER = `## Test run

All **42** tests passed in 3.1 s.

| suite | tests | time |
| --- | --- | --- |
| unit | 30 | 0.4 s |
| browser | 12 | 2.7 s |

\`\`\`sh
ctest --test-dir build --output-on-failure
\`\`\`

- nothing failed
- two tests were skipped (no display)
`;

// The messages, in order, as written to the database at `now` (ms).
export function conversationMessages(now) {
  return [
    { role: 'user', status: 'done', text: 'Run the tests and tell me how it went', timestamp: now - 60_000 },
    { role: 'assistant', status: 'done', text: ANSWER, timestamp: now - 50_000 },
    {
      role: 'user', status: 'processing', text: 'Now the benchmarks', timestamp: now - 5_000, claimedBy: { computer: 'desk-1', host: 'desk-one' },
      progress: { text: 'So far: **2 of 6** done', step: 'Running: bench/run-cli.sh', updated: now },
    },
  ];
}

// A new account (`name` in its address) with one computer and the conversation above; resolves to
// the saved session to put in a browser and the conversation's key.
export async function seedConversation(services, name) {
  const user = await services.signUp(`${name}-${Date.now()}@farwick.test`, `${name}-secret-1`);
  await services.db('PUT', '_computers/desk-1', { status: 'busy', hostname: 'desk-one', version: '1.2.3', lastSeen: { '.sv': 'timestamp' } });
  const key = (await services.db('POST', '', { createdAt: { '.sv': 'timestamp' }, computer: 'desk-1' })).name;
  for (const m of conversationMessages(Date.now())) await services.db('POST', `${key}/messages`, m);
  return { session: { uid: user.uid, email: user.email, refreshToken: user.refreshToken }, key };
}

// Another build's dist/ served on loopback against the same services; resolves to {child, url}.
export function serveBuild(dist, configFile) {
  const child = spawn(process.execPath, [join(webapp, 'serve.mjs'), '--port', '0', '--dir', dist, '--config', configFile], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (\S+)/.exec(out);
      if (m) resolve({ child, url: m[1] });
    });
    child.on('exit', (code) => reject(new Error(`the server of ${dist} exited (${code})`)));
  });
}
