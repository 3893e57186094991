// The JavaScript side of the branch's records against tests/contract/branch_records.json, which
// tests/contract/branch_schema_test.cpp reads for the C++ side: a name changed on one side only
// fails here or there at once.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import * as S from '../../schema/branch_schema.cjs';

const fixture = JSON.parse(readFileSync(new URL('./branch_records.json', import.meta.url), 'utf8'));

test('paths are the fixture\'s', () => {
  const p = fixture.paths;
  const g = (name) => p[name].given;
  const rows = {
    branch: S.paths.branch(),
    heartbeat: S.paths.heartbeat(),
    conversation: S.paths.conversation(...g('conversation')),
    'conversation computer': S.paths.conversationComputer(...g('conversation computer')),
    messages: S.paths.messages(...g('messages')),
    message: S.paths.message(...g('message')),
    'message status': S.paths.messageField(...g('message status'), S.STATUS),
    'message text': S.paths.messageField(...g('message text'), S.TEXT),
    'message progress': S.paths.messageField(...g('message progress'), S.PROGRESS),
    'message cancel': S.paths.messageField(...g('message cancel'), S.CANCEL),
    'progress chunks': S.paths.progressChunks(...g('progress chunks')),
    'progress chunk': S.paths.progressChunk(...g('progress chunk')),
    'progress chunk past a million': S.paths.progressChunk(...g('progress chunk past a million')),
    'conversation permissions': S.paths.conversationPermissions(...g('conversation permissions')),
    'conversation settings': S.paths.conversationSettings(...g('conversation settings')),
    approval: S.paths.approval(...g('approval')),
    devices: S.paths.devices(),
    device: S.paths.device(...g('device')),
    vapid: S.paths.vapid(),
    'conversation session': S.paths.conversationSession(...g('conversation session')),
    'session request': S.paths.sessionRequest(...g('session request')),
    'session request answer': S.paths.sessionRequestAnswer(...g('session request answer')),
  };
  for (const [name, path] of Object.entries(rows)) assert.deepEqual(path, p[name].path, name);
  assert.equal(S.presenceKey(...g('presence key')), p['presence key'].key);
  assert.equal(`/${S.SESSIONS}/u1`, p.branch.address);
});

test('builders write the fixture records', () => {
  const r = fixture.records;
  const g = (name) => r[name].given;
  const rows = {
    conversation: S.conversationRecord(g('conversation').computer),
    'conversation on a computer': S.conversationRecord(g('conversation on a computer').computer),
    prompt: S.promptRecord(g('prompt').text),
    claim: S.claimRecord(g('claim').computer, g('claim').host),
    answer: S.answerRecord(g('answer')),
    'failed answer': S.answerRecord(g('failed answer')),
    'answer with changes': S.answerRecord(g('answer with changes')),
    progress: S.progressRecord(g('progress').text, g('progress').step),
    cancel: S.cancelRecord(),
    'approval request': S.approvalRecord(g('approval request').tool, g('approval request').details),
    'plan request': S.approvalRecord(g('plan request').tool, g('plan request').details, S.KIND_PLAN, g('plan request').plan),
    'question request': S.approvalRecord(g('question request').tool, g('question request').details, S.KIND_QUESTION,
      g('question request').questions),
    'allow decision': S.decisionRecord(g('allow decision').allow, g('allow decision').message),
    'deny decision': S.decisionRecord(g('deny decision').allow, g('deny decision').message),
    heartbeat: S.heartbeatRecord(g('heartbeat')),
    device: S.deviceRecord(g('device').name, g('device'), g('device').subscription),
    'subscription text': S.subscriptionText(g('subscription text').endpoint, g('subscription text').p256dh, g('subscription text').auth),
    presence: S.presenceRecord(g('presence')),
    'session list request': S.sessionListRequest(g('session list request').computer, g('session list request').project),
    'run diff request': S.runDiffRequest(g('run diff request').computer, g('run diff request').conversation,
      g('run diff request').message, g('run diff request').file),
    'run diff request of every file': S.runDiffRequest(g('run diff request of every file').computer,
      g('run diff request of every file').conversation, g('run diff request of every file').message,
      g('run diff request of every file').file),
    'session history request': S.sessionHistoryRequest(g('session history request').computer, undefined,
      g('session history request').session, g('session history request').before),
  };
  assert.deepEqual(Object.keys(rows).sort(), Object.keys(r).sort(), 'every record of the fixture has a row here');
  for (const [name, built] of Object.entries(rows)) assert.deepEqual(built, r[name].record, name);
});

test('readers read the fixture records', () => {
  const readers = { message: S.readMessage, conversation: S.readConversation, presence: S.readPresence, heartbeat: S.readHeartbeat, approval: S.readApproval, device: S.readDevice };
  for (const [name, row] of Object.entries(fixture.stored)) {
    assert.deepEqual(readers[row.kind || 'message'](row.record), row.read, name);
  }
  assert.equal(S.readMessage('text'), null);
  assert.equal(S.readPresence([]), null);
  assert.equal(S.permissionsOf(S.ASK), S.ASK);
  for (const other of ['skip', 'ASK', true, null, undefined]) assert.equal(S.permissionsOf(other), S.SKIP);
});

// What a run changed: written exactly as the fixture's text, read back whole, summed up in a line;
// and a text from the branch read leniently, whatever its fields hold.
test('changes texts and summaries', () => {
  for (const [name, row] of Object.entries(fixture.changes.texts)) {
    assert.equal(S.changesText(row.record), row.text, name);
    const read = S.readChanges(row.text);
    assert.deepEqual(read, row.record, name);
    assert.equal(S.changesSummary(read), row.summary, name);
  }
  for (const [name, row] of Object.entries(fixture.changes.read)) {
    const read = S.readChanges(row.text);
    assert.deepEqual(read, row.read, name);
    if (read) assert.equal(S.changesSummary(read), row.summary, name);
  }
  assert.equal(S.answerChanges({ changes: 'x' }), 'x');
  assert.equal(S.answerChanges({ changes: 3 }), '');
});
