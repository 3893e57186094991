// The phone app's pure parts of attachments and changes, in node: what the branch copy keeps of
// an attachment, the texts the shown tree opens, the readers of meta and changes records, the
// summary line, and how names and thumbs from the branch are made safe to show.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { changesSummary, readAttachmentMeta, readChanges } from '../../schema/branch_schema.cjs';
import { limitProblem, shownName, showableThumb } from '../../webapp/src/attachments.js';
import { deriveAccountKeys, openText, sealText } from '../../webapp/src/e2e.js';
import { messagesOf } from '../../webapp/src/model.js';
import { BranchTexts, UNREADABLE } from '../../webapp/src/texts.js';
import { patchAt, setAt } from '../../webapp/src/tree.js';

test('the branch copy keeps no chunk of an attachment, however the stream brings it', () => {
  const big = 'x'.repeat(1000);
  const cases = [
    ['the whole branch', '/', { c: { attachments: { m: { a0: { meta: 'm', chunks: { c000: big } } } } } }],
    ['a conversation', '/c', { attachments: { m: { a0: { meta: 'm', chunks: { c000: big } } } } }],
    ['one prompt\'s', '/c/attachments/m', { a0: { meta: 'm', chunks: { c000: big, c001: big } } }],
    ['one attachment', '/c/attachments/m/a0', { meta: 'm', chunks: [big, big] }],
    ['the chunks', '/c/attachments/m/a0/chunks', { c000: big }],
    ['one chunk', '/c/attachments/m/a0/chunks/c000', big],
  ];
  for (const [name, path, value] of cases) {
    const start = { c: { attachments: { m: { a0: { meta: 'm' } } } } };
    const tree = setAt(start, path, value);
    assert.equal(JSON.stringify(tree).includes(big), false, name);
    assert.equal(tree.c.attachments.m.a0.meta, 'm', `${name}: the meta kept`);
    const patched = patchAt(start, path.split('/').slice(0, -1).join('/') || '/', { [path.split('/').pop()]: value });
    assert.equal(JSON.stringify(patched).includes(big), false, `${name} (patch)`);
  }
  // Elsewhere a "chunks" is kept: a running prompt's progress is read from its chunks.
  const progress = setAt(null, '/c/messages/m/progress/chunks/c000000', 'so far');
  assert.equal(progress.c.messages.m.progress.chunks.c000000, 'so far');
});

test('the shown tree opens an attachment\'s meta and thumb at their places and leaves its chunks out', async () => {
  const keys = await deriveAccountKeys(new Uint8Array(32).fill(3));
  const place = (field) => ({ uid: 'u', conversation: 'c', message: 'm', field });
  const meta = JSON.stringify({ name: 'a.png', type: 'image/png', size: 3, sha256: 'a'.repeat(64), chunks: 1 });
  const tree = {
    c: {
      messages: { m: { role: 'user', status: 'pending', text: await sealText(keys, place('text'), 'look') } },
      attachments: {
        m: {
          a0: { meta: await sealText(keys, place('attachments/a0/meta'), meta), thumb: await sealText(keys, place('attachments/a0/thumb'), 'data:image/jpeg;base64,AAAA'), chunks: { c000: 'e2e1.AAAA' } },
          // Moved from another place: does not open here.
          a1: { meta: await sealText(keys, place('attachments/a0/meta'), meta) },
        },
      },
    },
  };
  const shown = await new BranchTexts('u', keys).shown(tree);
  assert.deepEqual(shown.c.attachments, { m: { a0: { meta, thumb: 'data:image/jpeg;base64,AAAA' }, a1: { meta: UNREADABLE } } });
  const [prompt] = messagesOf(shown.c);
  assert.deepEqual(prompt.attachments, [{ key: 'a0', meta, thumb: 'data:image/jpeg;base64,AAAA' }, { key: 'a1', meta: UNREADABLE, thumb: '' }]);
  // Without keys plain texts pass; sealed ones are unreadable.
  const plain = await new BranchTexts('u', null).shown({ c: { attachments: { m: { a0: { meta, chunks: { c000: 'AAAA' } } } } } });
  assert.deepEqual(plain.c.attachments, { m: { a0: { meta } } });
});

test('settings name the attachments; an answer\'s changes open at its place', async () => {
  const keys = await deriveAccountKeys(new Uint8Array(32).fill(4));
  const texts = new BranchTexts('u', keys);
  const sealed = await texts.sealSettings('c', 'm', { role: 'user-with-attachments', computer: 'k', attachments: '3' });
  const r = await openText(keys, { uid: 'u', conversation: 'c', message: 'm', field: 'settings' }, sealed);
  assert.deepEqual(JSON.parse(r.text), { role: 'user-with-attachments', computer: 'k', mode: '', project: '', model: '', effort: '', session: '', attachments: '3' });
  assert.equal((await texts.openSettings('c', 'm', sealed)).attachments, '3');
  const none = await texts.sealSettings('c', 'm', { role: 'user', computer: 'k', attachments: '' });
  const plain = JSON.parse((await openText(keys, { uid: 'u', conversation: 'c', message: 'm', field: 'settings' }, none)).text);
  assert.equal('attachments' in plain, false, 'a prompt without files writes its settings as before');
  const changes = '{"git":true,"files":[],"more":0,"added":0,"removed":0}';
  const shown = await texts.shown({ c: { messages: { a: { role: 'assistant', status: 'done', text: 'ok', changes: await sealText(keys, { uid: 'u', conversation: 'c', message: 'a', field: 'changes' }, changes) } } } });
  assert.equal(messagesOf(shown.c)[0].changes, changes);
});

test('meta records: only the whole form reads', () => {
  const good = { name: 'n', type: 't', size: 1, sha256: 'f'.repeat(64), chunks: 1 };
  const cases = [
    ['whole', good, good],
    ['extra fields dropped', { ...good, path: '/etc' }, good],
    ['upper-case hash', { ...good, sha256: 'F'.repeat(64) }, null],
    ['short hash', { ...good, sha256: 'f'.repeat(63) }, null],
    ['negative size', { ...good, size: -1 }, null],
    ['size as text', { ...good, size: '1' }, null],
    ['name missing', { ...good, name: undefined }, null],
    ['not a record', [good], null],
  ];
  for (const [name, record, read] of cases) assert.deepEqual(readAttachmentMeta(JSON.stringify(record)), read, name);
  assert.equal(readAttachmentMeta('not json'), null);
  assert.equal(readAttachmentMeta(UNREADABLE), null);
});

test('the summary line, in git and outside it; changes read leniently', () => {
  const f = (n) => Array.from({ length: n }, (_, i) => ({ path: `f${i}` }));
  const cases = [
    ['one file', { git: true, files: f(1), added: 42, removed: 7 }, '1 file changed +42 \u22127'],
    ['three files', { git: true, files: f(3), added: 42, removed: 7 }, '3 files changed +42 \u22127'],
    ['more than listed', { git: true, files: f(200), more: 300, added: 1, removed: 0 }, '500 files changed +1 \u22120'],
    ['outside git, one', { git: false, files: f(1) }, '1 file written'],
    ['outside git, two', { git: false, files: f(2) }, '2 files written'],
  ];
  for (const [name, record, line] of cases) assert.equal(changesSummary(readChanges(JSON.stringify(record))), line, name);
  // Reading odd fields is the contract table's (tests/contract/branch_records.json, "changes").
  assert.equal(readChanges(UNREADABLE), null);
});

test('names and thumbs from the branch as they may be shown', () => {
  const names = [
    ['plain', 'report.pdf', 'report.pdf'],
    ['markup stays text', '<b>x</b>', '<b>x</b>'],
    ['control and direction characters', 'a\u0000b\u202Ec\u200Bd\ne', 'a\uFFFDb\uFFFDc\uFFFDd\uFFFDe'],
    ['300 characters', 'y'.repeat(300), `${'y'.repeat(119)}…`],
    ['120 characters whole', 'z'.repeat(120), 'z'.repeat(120)],
    ['astral characters counted once', '😀'.repeat(121), `${'😀'.repeat(119)}…`],
  ];
  for (const [name, given, shown] of names) assert.equal(shownName(given), shown, name);
  const thumbs = [
    ['a JPEG', 'data:image/jpeg;base64,/9j/4AAQ', true],
    ['a PNG', 'data:image/png;base64,iVBORw0KGgo=', true],
    ['an SVG (can carry script)', 'data:image/svg+xml;base64,PHN2Zy8+', false],
    ['HTML', 'data:text/html;base64,PHNjcmlwdD4=', false],
    ['a script address', 'javascript:alert(1)', false],
    ['an address elsewhere', 'https://example.com/x.jpg', false],
    ['quotes after the data', 'data:image/jpeg;base64,AAAA"><script>', false],
    ['not base64', 'data:image/jpeg,raw', false],
    ['too long', `data:image/jpeg;base64,${'A'.repeat(24 * 1024)}`, false],
    ['not text', 42, false],
  ];
  for (const [name, thumb, ok] of thumbs) assert.equal(showableThumb(thumb), ok ? thumb : '', name);
});

test('the limits: ten files, 8 MiB after shrinking', () => {
  const item = (mib, shrunk = false) => ({ size: Math.round(mib * 1024 * 1024), shrunk });
  const cases = [
    ['ten small', Array.from({ length: 10 }, () => item(0.1)), ''],
    ['eleven', Array.from({ length: 11 }, () => item(0.1)), 'At most 10 files go with one prompt; remove 1.'],
    ['8 MiB exactly', [item(4), item(4)], ''],
    ['over, as they are', [item(4), item(4.5)], 'At most 8.0 MiB of files go with one prompt; these come to 8.5 MiB. Remove some.'],
    ['over after shrinking', [item(6, true), item(3)], 'At most 8.0 MiB of files go with one prompt; these come to 9.0 MiB after shrinking. Remove some.'],
  ];
  for (const [name, items, said] of cases) assert.equal(limitProblem(items), said, name);
});
