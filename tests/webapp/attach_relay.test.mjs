// Files with a prompt and what a run changed, end to end: the phone in Chromium at a phone's size
// against the real farwick --headless (the CLI double in claude's place, a scratch git repository
// as its working folder), the Authentication emulator and the database stand-in, with end-to-end
// end-to-end encryption on (the test makes the account's key and pairs both the relay and the
// phone with it), or off with FARWICK_TEST_PLAIN=1 (a second ctest entry). The tests run in order
// in one conversation.
//
// What the phone wrote is read back from the database opened as the relay would, and what the CLI
// was given from the double's log.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  encodePng,
  By, PHONE, Services, cliDoubleLogged, e2e, makeAccountKey, makePairingOffer, openAt, screenshot, startBrowser, waitFor,
} from './harness.mjs';

const FARWICK = process.env.FARWICK_BINARY;
const SEALED = process.env.FARWICK_TEST_PLAIN !== '1';
const services = new Services();
let driver;
let account;
let files;
let runLog;
const $ = (css) => driver.findElement(By.css(css));
const $$ = (css) => driver.findElements(By.css(css));
const js = (body, ...args) => driver.executeScript(body, ...args);
const textOf = async (css) => ((await $$(css))[0] ? (await $(css)).getText() : '');
const uid = () => services.user.uid;

function click(css) {
  return waitFor(`${css} clicked`, async () => {
    const [el] = await $$(css);
    if (!el || !(await el.isDisplayed())) return false;
    await js("arguments[0].scrollIntoView({ block: 'center' })", el);
    await el.click();
    return true;
  });
}

// A small RGB PNG of a gradient, or of one colour (smaller than any JPEG of it): a picture the CLI
// takes as an image block.
function png(width, height, flat = false) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) raw.set(flat ? [40, 90, 160] : [(x * 255) / width, (y * 255) / height, 128], y * (width * 3 + 1) + 1 + x * 3);
  }
  return encodePng(width, height, raw);
}

const opened = async (conversation, message, field, value) => {
  if (!SEALED) {
    assert.equal(e2e.isSealedText(value), false, `${field} is plain`);
    return value;
  }
  assert.ok(e2e.isSealedText(value), `${field} is sealed`);
  const text = await openAt(account, uid(), conversation, message, field, value);
  assert.notEqual(text, null, `${field} opens at its place`);
  return text;
};

// The CLI double's runs so far, one JSON object each.
const runs = () => (existsSync(runLog) ? readFileSync(runLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);

async function messagesIn(conversation) {
  const node = (await services.db('GET', `${conversation}/messages`)) || {};
  return Object.keys(node).sort().map((id) => ({ id, ...node[id] }));
}

// Puts `text` into the prompt box as typed (line breaks included) and sends it; the prompt's record.
async function send(text, conversation) {
  const before = conversation ? (await messagesIn(conversation)).filter((m) => m.role === 'user').length : 0;
  await js(`const box = document.querySelector('textarea[name=prompt]');
    box.value = arguments[0];
    box.dispatchEvent(new Event('input', { bubbles: true }));`, text);
  await click('form.composer button.send');
  if (!conversation) {
    await waitFor('the conversation page', async () => (await js('return location.hash')).startsWith('#/c/'));
    conversation = decodeURIComponent((await js('return location.hash')).slice('#/c/'.length));
  }
  const prompt = await waitFor('the prompt written', async () => (await messagesIn(conversation)).filter((m) => m.role === 'user')[before]);
  return { conversation, prompt };
}

// Chooses the first project of the new conversation whose name `fits`.
const chooseProject = (fits) => waitFor('the project offered', async () => js(`
  const select = document.querySelector('select[name=project]');
  const option = select && [...select.options].find((o) => (${fits})(o.textContent));
  if (!option) return false;
  select.value = option.value;
  select.dispatchEvent(new Event('change', { bubbles: true }));
  return true;`));

// The relay's answer to `prompt`, once done.
const answerTo = (conversation, prompt) => waitFor(`the answer to ${prompt.id}`, async () => {
  const found = (await messagesIn(conversation)).find((m) => m.role === 'assistant' && m.prompt === prompt.id);
  if (found && found.status === 'error') throw new Error(`the run failed: ${await opened(conversation, found.id, 'text', found.text)}`);
  return found && found.status === 'done' && found;
}, 90_000);

before(async () => {
  assert.ok(FARWICK, 'FARWICK_BINARY names the farwick program to test against');
  await services.start();
  services.writeConfig();
  await services.signUp(`attach-relay-${Date.now()}@farwick.test`, 'attach-relay-secret-1');
  if (SEALED) {
    account = await makeAccountKey();
    await services.db('PUT', '_encryption', { keyId: account.keyId, since: { '.sv': 'timestamp' } });
  }
  runLog = join(services.dir, 'cli-runs.jsonl');
  await services.startFarwick(FARWICK, {
    cli: (dir) => cliDoubleLogged(dir, runLog, join(dir, 'cli-started')),
    // The relay joins the account's key from a code, as another computer of the person's would.
    beforeStart: async (env) => {
      // Two projects: the working folder (made a git repository below) and one outside git.
      mkdirSync(join(services.dir, 'plain-project'));
      for (const [folder, name] of [[services.workspace, 'Repo'], [join(services.dir, 'plain-project'), 'Plain notes']]) {
        execFileSync(FARWICK, ['projects', 'add', folder, '--name', name], { env, timeout: 60_000, stdio: ['ignore', 'ignore', 'inherit'] });
      }
      if (!SEALED) return;
      const offer = await makePairingOffer(account, uid(), Date.now() + 10 * 60_000);
      await services.db('PUT', `_pairing/${offer.offerId}`, offer.record);
      execFileSync(FARWICK, ['pair', '-'], { env, input: `${offer.code}\n`, timeout: 60_000, stdio: ['pipe', 'ignore', 'inherit'] });
    },
  });
  // The working folder is a git repository with one commit: the runs below change it.
  const git = (...args) => execFileSync('git', ['-C', services.workspace, ...args], { stdio: ['ignore', 'ignore', 'inherit'] });
  git('init', '-q', '-b', 'main');
  writeFileSync(join(services.workspace, 'README.md'), 'first line\n');
  git('add', '.');
  git('-c', 'user.name=Test', '-c', 'user.email=test@farwick.test', 'commit', '-q', '-m', 'start');

  files = join(services.dir, 'files');
  mkdirSync(files);
  writeFileSync(join(files, 'chart.png'), png(320, 200));
  writeFileSync(join(files, 'notes.txt'), 'line one\nline two\n');
  writeFileSync(join(files, 'data dump.bin'), randomBytes(600 * 1024)); // three chunks

  driver = await startBrowser(PHONE);
  await driver.get(services.appUrl);
  await waitFor('the sign-in form', async () => (await $$('input[name=email]')).length === 1);
  await (await $('input[name=email]')).sendKeys(services.user.email);
  await (await $('input[name=password]')).sendKeys(services.user.password);
  await $('form button[type=submit]').click();
  if (SEALED) {
    await waitFor('the pairing screen', async () => (await $$('input[name=pairingCode]')).length === 1);
    const offer = await makePairingOffer(account, uid(), Date.now() + 10 * 60_000);
    await services.db('PUT', `_pairing/${offer.offerId}`, offer.record);
    await (await $('input[name=pairingCode]')).sendKeys(offer.code);
    await $('main form button[type=submit]').click();
    await waitFor('paired', async () => (await $$('button.continue')).length === 1);
    await $('button.continue').click();
  }
  await waitFor('the computer idle', async () => (await js("return document.querySelector('.computer .badge')?.textContent")) === 'idle', 90_000);
}, { timeout: 600_000 });

after(async () => {
  if (driver) await driver.quit().catch(() => {});
  await services.stop();
});

let conversation;
describe('files with a prompt, through the real relay', { timeout: 300_000 }, () => {
  test('a picture goes to the CLI as an image block and a file by its path with --add-dir; the chunks leave the branch, the thumbnail stays', async () => {
    await click('a[href="#/new"]');
    await waitFor('the prompt box', async () => (await $$('textarea[name=prompt]')).length === 1);
    await chooseProject((name) => name === 'Repo');
    await (await $('input[name=attach-photos]')).sendKeys(join(files, 'chart.png'));
    await (await $('input[name=attach-files]')).sendKeys(`${join(files, 'notes.txt')}\n${join(files, 'data dump.bin')}`);
    await waitFor('three chips', async () => (await js("return document.querySelectorAll('.attach-chip:not(.preparing)').length")) === 3, 60_000);
    const sent = await send('what do these say?');
    ({ conversation } = sent);
    const answer = await answerTo(conversation, sent.prompt);
    assert.match(await opened(conversation, answer.id, 'text', answer.text), /what do these say\?/);

    // What the phone said of each file, against what the CLI was given.
    const node = await services.db('GET', `${conversation}/attachments/${sent.prompt.id}`);
    const metas = {};
    for (const a of Object.keys(node).sort()) metas[a] = JSON.parse(await opened(conversation, sent.prompt.id, `attachments/${a}/meta`, node[a].meta));
    const picture = Object.values(metas).find((m) => m.type.startsWith('image/'));
    const notes = Object.values(metas).find((m) => m.name === 'notes.txt');
    assert.ok(picture && notes, JSON.stringify(metas));
    const run = runs().at(-1);
    assert.deepEqual(run.images.map((i) => [i.media_type, i.bytes, i.sha256]), [[picture.type, picture.size, picture.sha256]], 'the picture as an image block');
    assert.equal(run.add_dirs.length, 1, `one folder added: ${JSON.stringify(run.add_dirs)}`);
    // The conversation's folder is added, each file named by its path inside it, as the phone sent it.
    const [folder] = run.add_dirs;
    const named = run.prompt.split('\n').filter((l) => l.startsWith('Attached: ')).map((l) => l.slice('Attached: '.length));
    assert.equal(named.length, 2, `the two files named by their paths in the prompt: ${run.prompt}`);
    assert.ok(!run.prompt.includes('chart'), 'the picture is not named as a file as well');
    for (const [path, original] of [[named[0], 'notes.txt'], [named[1], 'data dump.bin']]) {
      assert.ok(path.startsWith(`${folder}/`), `${path} inside ${folder}`);
      assert.ok(readFileSync(path).equals(readFileSync(join(files, original))), `${original}: the same bytes as chosen`);
      for (const p of [path, dirname(path)]) assert.equal(statSync(p).mode & 0o077, 0, `${p}: the owner's only`);
    }
    assert.ok(Object.values(metas).find((m) => m.name === 'data dump.bin').chunks === 3, 'the big file in three chunks');

    // Answered: the chunks go, meta and thumb stay; the bubble still shows the thumbnail.
    await waitFor('the chunks removed', async () => {
      const now = await services.db('GET', `${conversation}/attachments/${sent.prompt.id}`);
      return Object.values(now).every((a) => a.chunks === undefined && a.meta);
    });
    const after = await services.db('GET', `${conversation}/attachments/${sent.prompt.id}`);
    const withThumb = Object.keys(after).filter((a) => after[a].thumb);
    assert.equal(withThumb.length, 1, 'the picture\'s thumb kept');
    assert.match(await opened(conversation, sent.prompt.id, `attachments/${withThumb[0]}/thumb`, after[withThumb[0]].thumb), /^data:image\/jpeg;base64,/);
    await driver.navigate().refresh();
    const bubble = `li.message.user[data-message="${sent.prompt.id}"]`;
    await waitFor('the thumbnail shown after the answer', async () => js(`
      const img = document.querySelector('${bubble} li.attachment img');
      return Boolean(img && img.complete && img.naturalWidth > 0);`), 60_000);
    assert.deepEqual(await js(`return [...document.querySelectorAll('${bubble} .attachment-name')].map((n) => n.textContent)`), [picture.name, 'notes.txt', 'data dump.bin']);
    await screenshot(driver, `attach-relay-bubble-${SEALED ? 'sealed' : 'plain'}`);
  });

  test('each file goes as what its bytes are: a GIF as a picture, a mislabelled picture by its real type, a false picture and a PDF as files', async () => {
    const gif = Buffer.from('R0lGODlhAgACAIABAP8AAP///ywAAAAAAgACAAACAoRRADs=', 'base64'); // 2 x 2, red
    const rows = [
      // name, bytes, how the CLI gets it
      ['moving.gif', gif, 'picture'],
      ['mislabelled.jpg', png(64, 48, true), 'picture'], // a PNG: kept as it is, its type from its name
      ['not-a-picture.png', Buffer.from('plain words, not a PNG\n'), 'file'],
      ['report.pdf', Buffer.from('%PDF-1.4\n%\xe2\xe3\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n', 'latin1'), 'file'],
    ];
    for (const [name, bytes] of rows) writeFileSync(join(files, name), bytes);
    const kindOf = (b) => (b.subarray(0, 4).toString('latin1') === 'GIF8' ? 'image/gif'
      : b[0] === 0x89 && b.subarray(1, 4).toString('latin1') === 'PNG' ? 'image/png'
        : b[0] === 0xff && b[1] === 0xd8 ? 'image/jpeg' : b.subarray(8, 12).toString('latin1') === 'WEBP' ? 'image/webp' : null);
    await driver.get(`${services.appUrl}#/c/${conversation}`);
    await waitFor('the prompt box', async () => (await $$('textarea[name=prompt]')).length === 1);
    await (await $('input[name=attach-files]')).sendKeys(rows.map(([name]) => join(files, name)).join('\n'));
    await waitFor('four chips', async () => (await js("return document.querySelectorAll('.attach-chip:not(.preparing)').length")) === rows.length, 60_000);
    const sent = await send('what are these?', conversation);
    await answerTo(conversation, sent.prompt);
    const node = await services.db('GET', `${conversation}/attachments/${sent.prompt.id}`);
    const metas = [];
    for (const a of Object.keys(node).sort()) metas.push(JSON.parse(await opened(conversation, sent.prompt.id, `attachments/${a}/meta`, node[a].meta)));
    const run = runs().at(-1);
    const named = run.prompt.split('\n').filter((l) => l.startsWith('Attached: ')).map((l) => l.slice('Attached: '.length));
    rows.forEach(([name, , goes], i) => {
      const meta = metas[i];
      assert.ok(meta, `${name}: written`);
      if (goes === 'picture') {
        const block = run.images.find((b) => b.sha256 === meta.sha256);
        assert.ok(block, `${name}: an image block (${JSON.stringify(run.images)})`);
        const path = named.find((p) => p.endsWith(meta.name));
        assert.equal(path, undefined, `${name}: not named as a file too`);
        // The block says what the bytes are, whatever the phone called them: sent as chosen, the
        // chosen bytes' kind; re-encoded, the kind it was written in.
        const asChosen = meta.sha256 === createHash('sha256').update(readFileSync(join(files, name))).digest('hex');
        assert.equal(block.media_type, asChosen ? kindOf(readFileSync(join(files, name))) : meta.type, `${name} (meta says ${meta.type})`);
      } else {
        assert.ok(!run.images.some((b) => b.sha256 === meta.sha256), `${name}: no image block`);
        const path = named.find((p) => p.endsWith(name));
        assert.ok(path, `${name}: named by its path in ${run.prompt}`);
        assert.ok(readFileSync(path).equals(readFileSync(join(files, name))), `${name}: the bytes as chosen`);
      }
    });
  });

  test('two files of one name (a camera names every shot alike) both reach the CLI, side by side', async () => {
    await driver.get(`${services.appUrl}#/c/${conversation}`);
    await waitFor('the prompt box', async () => (await $$('textarea[name=prompt]')).length === 1);
    for (const text of ['first of two\n', 'second of two\n']) {
      await js(`const dt = new DataTransfer();
        dt.items.add(new File([arguments[0]], 'same.txt', { type: 'text/plain' }));
        const el = document.querySelector('input[name=attach-files]');
        el.files = dt.files;
        el.dispatchEvent(new Event('change'));`, text);
    }
    await waitFor('two chips', async () => (await js("return document.querySelectorAll('.attach-chip:not(.preparing)').length")) === 2, 60_000);
    const sent = await send('compare them', conversation);
    await answerTo(conversation, sent.prompt);
    const named = runs().at(-1).prompt.split('\n').filter((l) => l.startsWith('Attached: ')).map((l) => l.slice('Attached: '.length));
    assert.equal(named.length, 2, named.join(', '));
    assert.notEqual(named[0], named[1], 'two paths');
    assert.deepEqual(named.map((p) => readFileSync(p, 'utf8')), ['first of two\n', 'second of two\n']);
  });

  test('a run that changes files: the summary under the answer, the list, and a file\'s diff from the relay; the request goes with the view', async () => {
    const ops = JSON.stringify([['append', 'README.md', 'second line\n'], ['write', 'src/new.txt', 'hello\nworld\n']]);
    const sent = await send(`change two files\nchange-files ${ops}`, conversation);
    const answer = await answerTo(conversation, sent.prompt);
    // A follow-up still reaches the conversation's earlier files.
    const [first, second] = runs().slice(-2);
    assert.deepEqual(second.add_dirs, first.add_dirs, 'the conversation\'s folder added to the follow-up too');
    const changes = JSON.parse(await opened(conversation, answer.id, 'changes', answer.changes));
    assert.equal(changes.git, true);
    assert.deepEqual(changes.files.map((f) => [f.path, f.kind, f.added, f.removed]), [['README.md', 'modified', 1, 0], ['src/new.txt', 'added', 2, 0]]);

    const line = `li.message.assistant[data-message="${answer.id}"] a.changes-summary`;
    await waitFor('the summary line', async () => (await textOf(line)) === '2 files changed +3 \u22120');
    await click(line);
    await waitFor('the changes view', async () => (await $$('ul.changed-files li')).length === 3);
    assert.deepEqual(await js("return [...document.querySelectorAll('ul.changed-files li')].map((li) => li.textContent)"),
      ['All files', 'README.mdmodified+1 \u22120', 'src/new.txtnew+2 \u22120']);

    await click('ul.changed-files li:nth-child(3) button');
    const request = await waitFor('the diff request', async () => {
      const all = (await services.db('GET', '_sessionRequests')) || {};
      const found = Object.entries(all).filter(([, r]) => r.kind === 'diff');
      return found.length === 1 && { id: found[0][0], ...found[0][1] };
    });
    assert.equal(await opened('_sessionRequests', request.id, 'file', request.file), 'src/new.txt');
    const lines = await waitFor('the diff from the relay shown', async () => {
      const list = await js("return [...document.querySelectorAll('pre.diff .diff-line')].map((l) => [l.className.replace('diff-line ', ''), l.textContent.replace(/\\n$/, '')])");
      return list.some(([kind]) => kind === 'add') && list;
    }, 60_000);
    assert.deepEqual(lines.filter(([kind]) => kind === 'add').map(([, t]) => t), ['+hello', '+world']);
    assert.ok(lines.some(([, t]) => t.includes('src/new.txt')), 'the diff of the file asked for');
    assert.ok(!lines.some(([, t]) => t.includes('README.md')), 'and of no other');
    const answered = await services.db('GET', `_sessionRequests/${request.id}/answer`);
    assert.equal(e2e.isSealedText(answered.diff), SEALED, 'the diff sealed in the database with encryption on');
    await screenshot(driver, `attach-relay-diff-${SEALED ? 'sealed' : 'plain'}`);

    // All files: one diff of both, asked anew.
    await click('ul.changed-files li.all button');
    await waitFor('the diff of all files shown', async () => {
      const text = await js("return [...document.querySelectorAll('pre.diff .diff-line')].map((l) => l.textContent).join('')");
      return text.includes('+second line') && text.includes('+hello');
    }, 60_000);

    await driver.navigate().back();
    await waitFor('the request removed', async () => (await services.db('GET', '_sessionRequests')) === null);
  });

  test('a rename, a deletion and a binary file: listed as the relay says, and a renamed file\'s diff is its rename', async () => {
    await driver.get(`${services.appUrl}#/c/${conversation}`);
    await waitFor('the prompt box', async () => (await $$('textarea[name=prompt]')).length === 1);
    const ops = JSON.stringify([['rename', 'src/new.txt', 'src/moved.txt'], ['delete', 'README.md'], ['bytes', 'logo.bin', '89504e470d0a1a0a00000000ff'],
      ['bytes', 'latin1.txt', '636166e90a']]); // "café" in Latin-1: text to git, not UTF-8
    const sent = await send(`move things\nchange-files ${ops}`, conversation);
    const answer = await answerTo(conversation, sent.prompt);
    const changes = JSON.parse(await opened(conversation, answer.id, 'changes', answer.changes));
    assert.deepEqual(changes.files.map((f) => [f.path, f.from, f.kind, f.binary]),
      [['README.md', undefined, 'deleted', false], ['latin1.txt', undefined, 'added', false], ['logo.bin', undefined, 'added', true],
        ['src/moved.txt', 'src/new.txt', 'renamed', false]]);
    const line = `li.message.assistant[data-message="${answer.id}"] a.changes-summary`;
    await waitFor('the summary line', async () => (await textOf(line)) === '4 files changed +1 \u22122');
    await click(line);
    await waitFor('the changes view', async () => (await $$('ul.changed-files li')).length === 5);
    const rows = await js("return [...document.querySelectorAll('ul.changed-files li')].map((li) => li.textContent)");
    assert.match(rows[1], /^README\.mddeleted/);
    assert.match(rows[2], /^latin1\.txtnew/);
    assert.match(rows[3], /^logo\.binnew.*binary/);
    assert.match(rows[4], /^src\/new\.txt \u2192 src\/moved\.txtrenamed/);

    const shownDiff = () => js("return [...document.querySelectorAll('pre.diff .diff-line')].map((l) => l.textContent.replace(/\\n$/, ''))");
    await click('ul.changed-files li:nth-child(5) button');
    const moved = await waitFor('the renamed file\'s diff', async () => {
      const list = await shownDiff();
      return list.length > 0 && list;
    }, 60_000);
    assert.ok(moved.includes('rename from src/new.txt') && moved.includes('rename to src/moved.txt'), moved.join('\n'));
    assert.ok(!moved.some((l) => l === '+hello'), `not shown as a new file: ${moved.join('\n')}`);
    // Bytes that are not UTF-8 come as the replacement character, the rest of the line kept.
    await click('ul.changed-files li:nth-child(3) button');
    await waitFor('the Latin-1 file\'s diff', async () => (await shownDiff()).includes('+caf\uFFFD'), 60_000);
    await click('ul.changed-files li:nth-child(4) button');
    await waitFor('the binary file\'s diff', async () => (await shownDiff()).some((l) => /^Binary files .* differ$/.test(l)), 60_000);
    await driver.navigate().back();
    await waitFor('the request removed', async () => (await services.db('GET', '_sessionRequests')) === null);
  });

  test('outside git: the files the run wrote, with their sizes, and no diff to ask for', async () => {
    await driver.get(`${services.appUrl}#/new`);
    await chooseProject((name) => name === 'Plain notes');
    const sent = await send('write the notes\nuse-tool Write {"file_path": "todo.md", "content": "one\\ntwo\\n"}');
    const answer = await answerTo(sent.conversation, sent.prompt);
    assert.equal(readFileSync(join(services.dir, 'plain-project', 'todo.md'), 'utf8'), 'one\ntwo\n', 'the run wrote in the project');
    const changes = JSON.parse(await opened(sent.conversation, answer.id, 'changes', answer.changes));
    assert.equal(changes.git, false);
    // Outside git nothing tells a new file from an old one written over: the relay says "modified".
    assert.deepEqual(changes.files.map((f) => [f.path, f.size]), [['todo.md', 8]]);
    const label = { added: 'new', modified: 'modified' }[changes.files[0].kind];
    assert.ok(label, changes.files[0].kind);
    const line = `li.message.assistant[data-message="${answer.id}"] a.changes-summary`;
    await waitFor('the summary line', async () => (await textOf(line)) === '1 file written');
    await click(line);
    await waitFor('the list', async () => (await $$('ul.changed-files li')).length === 1);
    assert.equal(await textOf('.changes-summary-line'), '1 file written (not in git: no diff)');
    assert.deepEqual(await js("return [...document.querySelectorAll('ul.changed-files li')].map((li) => li.textContent)"), [`todo.md${label}8 B`]);
    assert.equal((await $$('ul.changed-files button')).length, 0);
  });

  test('the conversation deleted by another device: the relay removes its files from the computer', async () => {
    const folder = runs().find((r) => r.add_dirs.length).add_dirs[0];
    assert.ok(existsSync(folder));
    await services.db('DELETE', conversation);
    await waitFor('the conversation\'s folder removed', async () => !existsSync(folder), 60_000);
  });
});
