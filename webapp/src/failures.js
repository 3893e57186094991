// What a failed answer says in plain words: the CLI's known failures as a sentence and what to do
// about it, the raw text kept for "Details". A cancel the person asked for is no failure at all.

// The relay's own answers (src/daemon/answer_texts.hpp).
const CANCELLED = 'cancelled from the remote client';
const INTERRUPTED = /^(This prompt's run was interrupted|Farwick was stopped while this prompt ran)/;

// First match wins: the HTTP status the CLI names, then the words it uses.
const KNOWN = [
  { test: /API Error:\s*529\b|overloaded_error|\bOverloaded\b/i, said: 'Claude is overloaded right now.', todo: 'Wait a minute, then try again.' },
  {
    test: /API Error:\s*429\b|rate_limit_error|rate limit|usage limit/i,
    said: 'Claude’s usage limit is reached for now.',
    todo: 'Wait until the limit resets, then try again.',
  },
  {
    test: /Not logged in|Please run \/login|Invalid API key|authentication_error|API Error:\s*401\b|OAuth token has expired/i,
    said: 'Claude is not signed in on this computer.',
    todo: 'On the computer, run claude and sign in with /login, then try again.',
  },
  {
    test: /Connection error|ECONNREFUSED|ECONNRESET|ENOTFOUND|ETIMEDOUT|EAI_AGAIN|getaddrinfo|fetch failed|network|Request timed out/i,
    said: 'Claude could not reach its service from this computer.',
    todo: 'Check the computer’s network connection, then try again.',
  },
  { test: INTERRUPTED, said: 'This run was interrupted: Farwick or the computer stopped while it ran.', todo: 'Try again to run it anew.' },
];

// {kind: 'stopped'} for a cancel the person asked for; else {kind: 'failed', said, todo, details}
// (`details` is '' when the sentence says all there is).
export function failureOf(text, { cancelled = false } = {}) {
  if (text === CANCELLED || (cancelled && /cancel/i.test(text))) return { kind: 'stopped' };
  for (const k of KNOWN) if (k.test.test(text)) return { kind: 'failed', said: k.said, todo: k.todo, details: k.test === INTERRUPTED ? '' : text };
  // A short readable text says itself; anything else (JSON, a long trace) waits behind Details.
  if (text && text.length <= 300 && !/[{}[\]]/.test(text)) return { kind: 'failed', said: text, todo: '', details: '' };
  return { kind: 'failed', said: 'This prompt failed.', todo: '', details: text };
}
