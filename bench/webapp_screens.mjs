// The conversation the phone app's benchmarks open: a finished prompt with a Markdown answer
// (heading, table, code, list) and a running prompt with its progress.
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
