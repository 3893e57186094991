// The phone app's pure parts of reading a conversation, in node: the order messages read in,
// which answer is a prompt's, what a failed answer says, and how much of a growing text shows.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { failureOf } from '../../webapp/src/failures.js';
import { formingText } from '../../webapp/src/forming.js';
import { answersByPrompt, inReadingOrder, messagesOf } from '../../webapp/src/model.js';

const q = (status) => ({ role: 'user', status, text: 'q', timestamp: 1 });
const a = (prompt, status = 'done') => ({ role: 'assistant', status, text: 'a', timestamp: 2, ...(prompt ? { prompt } : {}) });
const conversation = (messages) => ({ messages });
const ids = (list) => list.map((m) => m.id);

test('each answer reads right after the prompt it names; older answers where their key puts them', () => {
  const cases = [
    // Sent while the first ran: key order would put the second and third prompt above the first answer.
    ['queued prompts', { '-1': q('done'), '-2': q('done'), '-3': q('processing'), '-4': a('-1'), '-5': a('-2') },
      ['-1', '-4', '-2', '-5', '-3']],
    ['answers written out of order', { '-1': q('done'), '-2': q('done'), '-3': a('-2'), '-4': a('-1') }, ['-1', '-4', '-2', '-3']],
    ['older answers naming none', { '-1': q('done'), '-2': q('done'), '-3': a(''), '-4': a('') }, ['-1', '-2', '-3', '-4']],
    ['an answer naming a prompt not here', { '-1': q('done'), '-2': a('-gone'), '-3': a('-1') }, ['-1', '-3', '-2']],
    ['mixed history', { '-1': q('done'), '-2': a(''), '-3': q('done'), '-4': q('done'), '-5': a('-4'), '-6': a('-3') },
      ['-1', '-2', '-3', '-6', '-4', '-5']],
  ];
  for (const [name, messages, order] of cases) assert.deepEqual(ids(inReadingOrder(messagesOf(conversation(messages)))), order, name);
});

test("a prompt's answer: the one naming it, else the one key order pairs it with", () => {
  const cases = [
    ['named', { '-1': q('done'), '-2': q('done'), '-3': a('-2'), '-4': a('-1') }, { '-1': '-4', '-2': '-3' }],
    ['older, in order', { '-1': q('done'), '-2': q('done'), '-3': a(''), '-4': a('') }, { '-1': '-3', '-2': '-4' }],
    // A named answer takes no place in the older pairing.
    ['older after named', { '-1': q('done'), '-2': q('done'), '-3': a('-2'), '-4': a('') }, { '-1': '-4', '-2': '-3' }],
    // A running prompt takes no unnamed answer: the one written is for a prompt before it.
    ['running prompt', { '-1': q('processing'), '-2': q('done'), '-3': a('') }, { '-2': '-3' }],
    ['named while running', { '-1': q('processing'), '-2': a('-1') }, { '-1': '-2' }],
  ];
  for (const [name, messages, pairs] of cases) {
    assert.deepEqual(Object.fromEntries([...answersByPrompt(messagesOf(conversation(messages)))].map(([p, m]) => [p, m.id])), pairs, name);
  }
});

test('failed answers in plain words, the raw text behind Details; a stop the person asked for is no failure', () => {
  const overloaded = 'API Error: 529 {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}';
  const cases = [
    [overloaded, {}, { kind: 'failed', said: 'Claude is overloaded right now.', details: overloaded }],
    ['API Error: 429 {"type":"error","error":{"type":"rate_limit_error"}}', {}, { kind: 'failed', said: 'Claude’s usage limit is reached for now.' }],
    ['Not logged in · Please run /login', {}, { kind: 'failed', said: 'Claude is not signed in on this computer.' }],
    ['API Error: Connection error.', {}, { kind: 'failed', said: 'Claude could not reach its service from this computer.' }],
    ['cancelled from the remote client', {}, { kind: 'stopped' }],
    ['claude was cancelled', { cancelled: true }, { kind: 'stopped' }],
    ["This prompt's run was interrupted (Farwick or the computer stopped while it ran); send it again to run it anew.", {},
      { kind: 'failed', said: 'This run was interrupted: Farwick or the computer stopped while it ran.', details: '' }],
    // Readable as it is: said as it is; JSON or a long text: a plain sentence and Details.
    ['claude exited with status 1', {}, { kind: 'failed', said: 'claude exited with status 1', details: '' }],
    ['{"unexpected": true}', {}, { kind: 'failed', said: 'This prompt failed.', details: '{"unexpected": true}' }],
  ];
  for (const [text, options, expected] of cases) {
    const got = failureOf(text, options);
    for (const [k, v] of Object.entries(expected)) assert.equal(got[k], v, `${text}: ${k}`);
    if (got.kind === 'failed') assert.ok(got.todo !== undefined);
  }
});

test('a growing text shows as far as it reads: open markers closed, unfinished table rows held back', () => {
  const cases = [
    ['First a **bol', 'First a **bol**'],
    ['First a **bold**', 'First a **bold**'],
    ['First a **', 'First a '],
    ['an *it', 'an *it*'],
    ['- item\n- it', '- item\n- it'],
    ['* item *x', '* item *x*'],
    ['run `ls', 'run `ls`'],
    ['```\nco **de', '```\nco **de'], // inside a code block, markers are text
    ['text\n\n| alpha | be', 'text\n'],
    ['text\n\n| alpha | beta |\n| --', 'text\n'], // no head of pipes before its dashes
    ['text\n\n| alpha | beta |\n| --- | --- |\n', 'text\n\n| alpha | beta |\n| --- | --- |\n'],
    ['text\n\n| alpha | beta |\n| --- | --- |\n| coll', 'text\n\n| alpha | beta |\n| --- | --- |'],
  ];
  for (const [growing, shown] of cases) assert.equal(formingText(growing), shown, JSON.stringify(growing));
});
