// The JavaScript side of the attachment records and presence features of branch_records.json
// ("attachments"); attachment_records_test.cpp reads the same for the C++ side.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import * as S from '../../schema/branch_schema.cjs';

const a = JSON.parse(readFileSync(new URL('./branch_records.json', import.meta.url), 'utf8')).attachments;

test('paths, keys and places are the fixture\'s', () => {
  const g = (name) => a.paths[name].given;
  assert.deepEqual(S.paths.conversationAttachments(...g('conversation attachments')), a.paths['conversation attachments'].path);
  assert.deepEqual(S.paths.promptAttachments(...g('prompt attachments')), a.paths['prompt attachments'].path);
  assert.deepEqual(S.paths.attachmentChunks(...g('attachment chunks')), a.paths['attachment chunks'].path);
  for (const [n, key] of a.keys.attachment) assert.equal(S.attachmentKey(n), key);
  for (const [n, key] of a.keys.chunk) assert.equal(S.attachmentChunkKey(n), key);
  assert.equal(S.attachmentMetaField(a.fields.meta[0]), a.fields.meta[1]);
  assert.equal(S.attachmentThumbField(a.fields.thumb[0]), a.fields.thumb[1]);
  assert.equal(S.attachmentChunkField(a.fields.chunk[0], a.fields.chunk[1]), a.fields.chunk[2]);
  assert.equal(S.ATTACHMENTS_TOO_OLD, a['too old']);
});

test('meta is written and read as the fixture\'s', () => {
  assert.equal(S.attachmentMetaText(a.meta.given), a.meta.record);
  assert.deepEqual(S.readAttachmentMeta(S.attachmentMetaText(a.meta.given)), a.meta.given);
  for (const row of a['meta texts']) assert.deepEqual(S.readAttachmentMeta(row.text), row.read, row.name);
});

test('features are read as the fixture\'s', () => {
  for (const row of a.features) assert.deepEqual(S.readFeatures(row.record), row.read, row.name);
  assert.deepEqual(S.readFeatures(S.presenceRecord({ status: 'idle', hostname: 'desk', version: '1' })), { attachments: true, changes: true });
});
