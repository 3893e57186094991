// Files with a prompt, and what a run changed, in Chromium at a phone's size against the
// Authentication emulator and the database stand-in. The computer is played by the test: it
// publishes a presence record, reads what the phone wrote (opened with the account's key and
// assembled: sizes, SHA-256, the picture's size) and writes answers with changes and diff answers
// as a relay does. One account and one browser; the tests run in order, encryption off, then on.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  encodePng,
  By, PHONE, Services, accessibilityProblems, e2e, setViewport, makeAccountKey, makePairingOffer, openAt, sealAt, screenshot, signInThroughTheForm, startBrowser, waitFor,
} from './harness.mjs';

const services = new Services();
let driver;
const $ = (css) => driver.findElement(By.css(css));
const $$ = (css) => driver.findElements(By.css(css));
const js = (body, ...args) => driver.executeScript(body, ...args);
const textOf = async (css) => ((await $$(css))[0] ? (await $(css)).getText() : '');
const uid = () => services.user.uid;
const COMPUTER = 'desk-1';
const OLD_COMPUTER = 'desk-old';
const TOO_OLD = 'This computer\'s Farwick is too old to take attachments; update it first.';
let account = null; // the account's key once encryption is on
let files;

function click(css) {
  return waitFor(`${css} clicked`, async () => {
    const [el] = await $$(css);
    if (!el || !(await el.isDisplayed())) return false;
    await js("arguments[0].scrollIntoView({ block: 'center' })", el); // not under the sticky header
    await el.click();
    return true;
  });
}

// A PNG of noise over a gradient, `width` x `height`: big, as a phone's screenshot or photo is.
function png(width, height) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let seed = 7;
  for (let y = 0; y < height; y += 1) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x += 1) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      const noise = (seed >>> 24) & 0x3f;
      raw[row + 1 + x * 3] = ((x * 255) / width + noise) & 0xff;
      raw[row + 2 + x * 3] = ((y * 255) / height + noise) & 0xff;
      raw[row + 3 + x * 3] = (128 + noise) & 0xff;
    }
  }
  return encodePng(width, height, raw);
}

// A 24-bit BMP, `width` x `height`, of bands of colour: a kind the CLI cannot take as a picture.
function bmp(width, height) {
  const row = Math.ceil((width * 3) / 4) * 4;
  const out = Buffer.alloc(54 + row * height);
  out.write('BM', 0, 'latin1');
  out.writeUInt32LE(out.length, 2);
  out.writeUInt32LE(54, 10);
  out.writeUInt32LE(40, 14);
  out.writeInt32LE(width, 18);
  out.writeInt32LE(height, 22);
  out.writeUInt16LE(1, 26);
  out.writeUInt16LE(24, 28);
  out.writeUInt32LE(row * height, 34);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) out.set([(x * 7) & 0xff, (y * 5) & 0xff, ((x + y) * 3) & 0xff], 54 + y * row + x * 3);
  }
  return out;
}

// Files handed to one of the Attach inputs as the file chooser does: paths typed into it.
async function choose(input, paths) {
  await (await $(`input[name=${input}]`)).sendKeys(paths.join('\n'));
}

// Files made in the page (any name, any size), handed to the input as a chooser would.
async function chooseMade(input, list) {
  await js(`
    const dt = new DataTransfer();
    for (const f of arguments[1]) dt.items.add(new File([new Uint8Array(f.size).fill(65)], f.name, { type: f.type }));
    const el = document.querySelector('input[name=' + arguments[0] + ']');
    el.files = dt.files;
    el.dispatchEvent(new Event('change'));`, input, list);
}

const chips = () => js("return [...document.querySelectorAll('.attach-chip:not(.preparing) .attach-name')].map((n) => n.textContent)");
const errorText = () => textOf('form.composer .error');

async function promptBox(text) {
  const box = await $('textarea[name=prompt]');
  await box.clear();
  await box.sendKeys(text);
}

// Every write the app makes, in order: [method, path below the branch].
const watchWrites = () => js(`
  window.__writes = [];
  if (!window.__fetch) window.__fetch = window.fetch;
  window.fetch = (url, init) => {
    const method = (init && init.method) || 'GET';
    if (method !== 'GET') window.__writes.push([method, decodeURIComponent(new URL(url).pathname.replace(/^\\/sessions\\/[^/]+\\//, '').replace(/\\.json$/, ''))]);
    return window.__fetch(url, init);
  };`);

// What a text of the branch says: opened with the account's key when encryption is on.
async function opened(conversation, message, field, value) {
  if (!account) return value;
  assert.ok(e2e.isSealedText(value), `${field} is sealed`);
  return openAt(account, uid(), conversation, message, field, value);
}

// The attachments under a prompt as the relay reads them: [{meta, bytes, thumb}], each assembled
// from its chunks and checked against its meta.
async function attachmentsOf(conversation, message) {
  const node = await services.db('GET', `${conversation}/attachments/${message}`);
  assert.ok(node && !Array.isArray(node), 'attachments under the prompt, keyed a0..');
  const out = [];
  for (const a of Object.keys(node).sort()) {
    assert.match(a, /^a[0-9]$/);
    const meta = JSON.parse(await opened(conversation, message, `attachments/${a}/meta`, node[a].meta));
    const pieces = [];
    const keys = Object.keys(node[a].chunks || {}).sort();
    assert.deepEqual(keys, Array.from({ length: meta.chunks }, (_, i) => `c${String(i).padStart(3, '0')}`), `${a}: every chunk there`);
    for (const key of keys) {
      const value = node[a].chunks[key];
      let bytes;
      if (account) {
        const r = await e2e.openBytes(account, { uid: uid(), conversation, message, field: `attachments/${a}/chunks/${key}` }, value);
        assert.ok(r.ok, `${a}/${key} opens at its place`);
        bytes = r.bytes;
      } else {
        bytes = e2e.base64urlDecode(value);
        assert.ok(bytes, `${a}/${key} is unpadded base64url`);
      }
      assert.ok(bytes.length <= 256 * 1024, `${a}/${key}: at most 256 KiB`);
      pieces.push(Buffer.from(bytes));
    }
    const bytes = Buffer.concat(pieces);
    assert.equal(bytes.length, meta.size, `${a}: size as in its meta`);
    assert.equal(createHash('sha256').update(bytes).digest('hex'), meta.sha256, `${a}: SHA-256 as in its meta`);
    const thumb = node[a].thumb === undefined ? null : await opened(conversation, message, `attachments/${a}/thumb`, node[a].thumb);
    out.push({ key: a, meta, bytes, thumb });
  }
  return out;
}

// The width and height of a picture's bytes, as a browser decodes them.
const pictureSize = (bytes) => driver.executeAsyncScript(`
  const done = arguments[arguments.length - 1];
  const bin = atob(arguments[0]);
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  createImageBitmap(new Blob([bytes])).then((b) => done([b.width, b.height]), (e) => done(String(e)));`, bytes.toString('base64'));

async function promptsIn(conversation) {
  const node = (await services.db('GET', `${conversation}/messages`)) || {};
  return Object.keys(node).sort().map((id) => ({ id, ...node[id] })).filter((m) => m.role === 'user');
}

async function settingsOf(conversation, prompt) {
  return JSON.parse(await opened(conversation, prompt.id, 'settings', prompt.settings));
}

// Sends what is in the prompt box; the new prompt (waited for) and the conversation it is in.
async function sendAndWait(conversation) {
  const before = conversation ? (await promptsIn(conversation)).length : 0;
  await click('form.composer button.send');
  if (!conversation) {
    await waitFor('the conversation page', async () => (await js('return location.hash')).startsWith('#/c/'));
    conversation = decodeURIComponent((await js('return location.hash')).slice('#/c/'.length));
  }
  const prompt = await waitFor('the prompt written', async () => (await promptsIn(conversation))[before]);
  return { conversation, prompt };
}

async function presence(id, hostname, features) {
  const record = { status: 'idle', hostname, version: '9.9.9', lastSeen: { '.sv': 'timestamp' } };
  if (features) record.features = features;
  await services.db('PUT', `_computers/${id}`, record);
}

// An answer to `prompt` as the relay writes it, with the run's changes.
async function answer(conversation, prompt, changes) {
  const key = e2e.pushId();
  const text = account ? await sealAt(account, uid(), conversation, key, 'text', 'Done.') : 'Done.';
  const record = { role: 'assistant', status: 'done', text, prompt: prompt.id, timestamp: { '.sv': 'timestamp' } };
  if (changes) {
    const json = JSON.stringify(changes);
    record.changes = account ? await sealAt(account, uid(), conversation, key, 'changes', json) : json;
  }
  await services.db('PUT', `${conversation}/messages/${key}`, record);
  await services.db('PATCH', `${conversation}/messages/${prompt.id}`, { status: 'done' });
  return key;
}

// Nothing wider than the screen, at the phone's size and at a small phone's.
async function noOverflow() {
  const fits = () => js('const s = document.scrollingElement; return s.scrollWidth <= s.clientWidth;');
  let ok = await fits();
  await setViewport(driver, { width: 320, height: 640 });
  ok = ok && await fits();
  await setViewport(driver, PHONE);
  return ok;
}

before(async () => {
  await services.start();
  services.writeConfig();
  await services.signUp(`attach-${Date.now()}@farwick.test`, 'attach-secret-1');
  await presence(COMPUTER, 'desk', { attachments: true, changes: true });
  driver = await startBrowser(PHONE);
  await signInThroughTheForm(driver, services.appUrl, services.user);
  files = join(services.dir, 'files');
  mkdirSync(files);
  writeFileSync(join(files, 'screen.png'), png(3000, 2000));
  writeFileSync(join(files, 'small.png'), png(400, 300));
  writeFileSync(join(files, 'notes.txt'), 'line one\nline two\n');
  writeFileSync(join(files, 'scan.bmp'), bmp(600, 400)); // pasted, not chosen
}, { timeout: 600_000 });

after(async () => {
  if (driver) await driver.quit().catch(() => {});
  await services.stop();
});

let conversation;
let firstPrompt;

// Both with encryption off and on: a big picture shrunk and a text file as it is, written under
// the prompt before the prompt, and shown in its bubble.
async function attachAndSend(label, existing) {
  if (!existing) {
    await driver.get(`${services.appUrl}#/new`);
    await waitFor('the prompt box', async () => (await $$('textarea[name=prompt]')).length === 1);
  }
  await click('button.attach');
  assert.deepEqual(await js("return [...document.querySelectorAll('.attach-menu button')].map((b) => b.textContent)"), ['Camera', 'Photos', 'Files']);
  assert.equal(await js("return document.querySelector('input[name=attach-camera]').getAttribute('capture')"), 'environment');
  await choose('attach-photos', [join(files, 'screen.png')]);
  await choose('attach-files', [join(files, 'notes.txt')]);
  await waitFor('two chips', async () => (await chips()).length === 2, 60_000);
  if (!existing && !account) assert.deepEqual(await accessibilityProblems(driver), [], 'the prompt box with chips');
  await screenshot(driver, `attach-chips-${label}`);
  await promptBox(`${label}: what is wrong in this screenshot?`);
  await watchWrites();
  await js(`window.__progress = [];
    new MutationObserver(() => window.__progress.push(document.querySelector('.attach-progress-text').textContent))
      .observe(document.querySelector('.attach-progress-text'), { childList: true, characterData: true, subtree: true });
    window.__inert = [];
    const chips = document.querySelector('.attach-chips');
    new MutationObserver(() => window.__inert.push(chips.inert)).observe(chips, { attributes: true, attributeFilter: ['inert'] });`);
  const sent = await sendAndWait(existing);
  await waitFor('the prompt box emptied and the chips gone', async () => (await $('textarea[name=prompt]').getAttribute('value')) === '' && (await chips()).length === 0);

  const progress = (await js('return window.__progress')).filter(Boolean);
  assert.ok(progress.length >= 3 && progress.at(-1) === 'Sending files… 100%' && progress.some((t) => /^Sending files… [1-9][0-9]?%$/.test(t)),
    `the upload's progress shown: ${progress.join(', ')}`);
  assert.deepEqual(await js('return window.__inert'), [true, false], 'the chips cannot be changed while they upload');
  const writes = await js('return window.__writes');
  const promptAt = writes.findIndex(([m, p]) => m === 'PUT' && p === `${sent.conversation}/messages/${sent.prompt.id}`);
  assert.ok(promptAt > 0, 'the prompt written with its own key');
  const attachmentWrites = writes.filter(([, p]) => p.startsWith(`${sent.conversation}/attachments/${sent.prompt.id}/`));
  assert.ok(attachmentWrites.length >= 4, 'the attachments written under the prompt\'s key');
  assert.ok(writes.indexOf(attachmentWrites[attachmentWrites.length - 1]) < promptAt, 'every attachment write before the prompt');

  const settings = await settingsOf(sent.conversation, sent.prompt);
  assert.equal(settings.role, 'user-with-attachments');
  assert.equal(settings.attachments, '2');
  assert.equal(settings.computer, COMPUTER);
  const [picture, text] = await attachmentsOf(sent.conversation, sent.prompt.id);
  assert.ok(['image/webp', 'image/png', 'image/jpeg'].includes(picture.meta.type), picture.meta.type);
  assert.deepEqual(await pictureSize(picture.bytes), [2048, 1365], 'shrunk to 2048 px on the long side');
  assert.ok(picture.meta.chunks > 1, 'the picture in several chunks');
  assert.match(picture.meta.name, /^screen\.(png|webp)$/);
  assert.match(picture.thumb, /^data:image\/jpeg;base64,/);
  assert.ok(picture.thumb.length <= 24 * 1024, 'the thumb within 24 KiB');
  const [tw, th] = await pictureSize(Buffer.from(picture.thumb.split(',')[1], 'base64'));
  assert.ok(Math.max(tw, th) <= 160 && Math.max(tw, th) >= 90, `a small thumb (${tw}x${th})`);
  assert.deepEqual(text.meta, { name: 'notes.txt', type: 'text/plain', size: 18, sha256: createHash('sha256').update('line one\nline two\n').digest('hex'), chunks: 1 });
  assert.equal(text.bytes.toString(), 'line one\nline two\n', 'a file goes as it is');
  assert.equal(text.thumb, null, 'no thumb for a file');

  // The bubble: the picture's thumbnail and both names.
  const bubble = `li.message.user[data-message="${sent.prompt.id}"]`;
  const shown = await waitFor('the attachments in the bubble', async () => {
    const list = await js(`return [...document.querySelectorAll('${bubble} li.attachment')].map((li) => ({
      name: li.querySelector('.attachment-name').textContent, img: li.querySelector('img')?.getAttribute('src').slice(0, 23) || null,
      loaded: li.querySelector('img')?.naturalWidth || 0 }))`);
    return list.length === 2 && list[0].loaded > 0 && list;
  });
  assert.deepEqual(shown, [{ name: picture.meta.name, img: 'data:image/jpeg;base64,', loaded: tw }, { name: 'notes.txt', img: null, loaded: 0 }]);
  await screenshot(driver, `attach-bubble-${label}`);
  return sent;
}

describe('attaching files', { timeout: 300_000 }, () => {
  test('encryption off: a big screenshot is shrunk and a file goes as it is, written before the prompt, shown in its bubble', async () => {
    const sent = await attachAndSend('plain');
    ({ conversation } = sent);
    firstPrompt = sent.prompt;
  });

  test('the limits: ten files and 8 MiB after shrinking, said before anything is written; Remove takes one out', async () => {
    await watchWrites();
    const cases = [
      ['eleven files', Array.from({ length: 11 }, (_, i) => ({ name: `f${i}.txt`, size: 10, type: 'text/plain' })), /^At most 10 files go with one prompt; remove 1\.$/],
      ['9 MiB of files', [{ name: 'a.bin', size: 5 * 1024 * 1024, type: 'application/octet-stream' }, { name: 'b.bin', size: 4 * 1024 * 1024, type: 'application/octet-stream' }],
        /^At most 8\.0 MiB of files go with one prompt; these come to 9\.0 MiB\. Remove some\.$/],
      ['one file of 9 MiB', [{ name: 'big.bin', size: 9 * 1024 * 1024, type: 'application/octet-stream' }],
        /^At most 8\.0 MiB of files go with one prompt; these come to 9\.0 MiB\. Remove some\.$/],
    ];
    for (const [name, list, said] of cases) {
      await chooseMade('attach-files', list);
      await waitFor(`${name}: chips`, async () => (await chips()).length === list.length, 60_000);
      assert.match(await errorText(), said, name);
      await promptBox(`${name}: send these`);
      await click('form.composer button.send');
      assert.match(await errorText(), said, `${name}: refused on Send`);
      // One removed: within the limits again.
      await click('.attach-chip .attach-remove');
      await waitFor(`${name}: within the limits`, async () => (await errorText()) === '');
      assert.equal((await chips()).length, list.length - 1);
      while ((await chips()).length) await click('.attach-chip .attach-remove');
    }
    assert.deepEqual((await js('return window.__writes')).filter(([, p]) => !p.startsWith('_')), [], 'nothing written');
    assert.equal((await promptsIn(conversation)).length, 1);
  });

  test('pictures within 2048 px keep their size in pixels, and go as they are unless re-encoding makes them smaller; a pasted BMP goes as JPEG', async () => {
    // A JPEG of low quality: written again at the app's quality it would only grow.
    const jpeg = Buffer.from(await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const c = new OffscreenCanvas(800, 600);
      const g = c.getContext('2d');
      for (let i = 0; i < 300; i += 1) { g.fillStyle = 'hsl(' + (i * 37 % 360) + ' 70% 50%)'; g.fillRect((i * 97) % 800, (i * 53) % 600, 40, 30); }
      c.convertToBlob({ type: 'image/jpeg', quality: 0.3 }).then(async (blob) => {
        const dt = new DataTransfer();
        dt.items.add(new File([blob], 'low.jpg', { type: 'image/jpeg' }));
        const el = document.querySelector('input[name=attach-photos]');
        el.files = dt.files;
        el.dispatchEvent(new Event('change'));
        const bytes = new Uint8Array(await blob.arrayBuffer());
        done(btoa(String.fromCharCode(...bytes)));
      });`), 'base64');
    await choose('attach-photos', [join(files, 'small.png')]);
    // Pasted into the prompt box, as a screenshot is on a computer.
    await js(`const dt = new DataTransfer();
      dt.items.add(new File([Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0))], 'scan.bmp', { type: 'image/bmp' }));
      document.querySelector('textarea[name=prompt]').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));`,
    readFileSync(join(files, 'scan.bmp')).toString('base64'));
    await waitFor('three chips', async () => (await chips()).length === 3, 60_000);
    await promptBox('small: and these?');
    const { prompt } = await sendAndWait(conversation);
    const [low, small, scan] = await attachmentsOf(conversation, prompt.id);
    assert.deepEqual([scan.meta.name, scan.meta.type], ['scan.jpg', 'image/jpeg'], 'a BMP goes as a JPEG');
    assert.deepEqual(await pictureSize(scan.bytes), [600, 400]);
    assert.equal(low.meta.type, 'image/jpeg');
    assert.ok(low.bytes.equals(jpeg), 'the JPEG byte for byte');
    const original = readFileSync(join(files, 'small.png'));
    assert.deepEqual(await pictureSize(small.bytes), [400, 300]);
    assert.ok(small.bytes.length < original.length || small.bytes.equals(original), 'smaller, or as it was');
    await answer(conversation, prompt, null);
  });

  test('a computer whose Farwick does not take attachments is refused with the reason, before and on Send', async () => {
    await presence(OLD_COMPUTER, 'old-desk', null);
    const old = e2e.pushId();
    await services.db('PUT', old, { computer: OLD_COMPUTER, createdAt: { '.sv': 'timestamp' } });
    await services.db('PUT', `${old}/messages/${e2e.pushId()}`, { role: 'user', status: 'done', text: 'earlier', timestamp: { '.sv': 'timestamp' } });
    await driver.get(`${services.appUrl}#/c/${old}`);
    await waitFor('the old computer\'s conversation', async () => (await $$('li.message')).length === 1);
    await click('button.attach');
    await waitFor('refused', async () => (await errorText()) === TOO_OLD);
    assert.equal(await js("return document.querySelector('.attach-menu').hidden"), true, 'no choice of files offered');
    await services.db('DELETE', old);
    await services.db('DELETE', `_computers/${OLD_COMPUTER}`);
  });

  test('an upload that fails keeps the prompt and its files and says why; sent again, it goes once, under the same key', async () => {
    await driver.get(`${services.appUrl}#/c/${conversation}`);
    await waitFor('the conversation', async () => (await $$(`li.message[data-message="${firstPrompt.id}"]`)).length === 1);
    await choose('attach-files', [join(files, 'notes.txt')]);
    await waitFor('a chip', async () => (await chips()).length === 1);
    await promptBox('failing: read the notes');
    await watchWrites();
    await services.stopStandin();
    await click('form.composer button.send');
    await waitFor('the failure said', async () => /^The files did not go \(The database cannot be reached\. Check the connection\.\); the prompt was not sent\. They are still here: send again\.$/.test(await errorText()));
    assert.equal(await $('textarea[name=prompt]').getAttribute('value'), 'failing: read the notes');
    assert.deepEqual(await chips(), ['notes.txt']);
    await services.restartStandin();
    const { prompt } = await sendAndWait(conversation);
    assert.equal(prompt.text, 'failing: read the notes');
    const [notes] = await attachmentsOf(conversation, prompt.id);
    assert.equal(notes.meta.name, 'notes.txt');
    const keys = new Set((await js('return window.__writes')).filter(([, p]) => p.startsWith(`${conversation}/attachments/`)).map(([, p]) => p.split('/')[2]));
    assert.deepEqual([...keys], [prompt.id], 'the failed try and the one that went used one key');
    await new Promise((r) => setTimeout(r, 500)); // a second write would have come by now
    assert.equal((await promptsIn(conversation)).filter((m) => m.text === 'failing: read the notes').length, 1);
    await answer(conversation, prompt, null);
  });
});

// Names and thumbs as anyone who can write the database might leave them: inert text, no picture.
describe('hostile attachment records', { timeout: 120_000 }, () => {
  test('names with markup, "..", control characters or 300 characters show as text; a thumb that is not a picture is not shown', async () => {
    const rows = [
      { name: '<img src=x onerror="window.__pwned=1">.png', thumb: 'data:image/svg+xml;base64,PHN2Zy8+', shown: '<img src=x onerror="window.__pwned=1">.png' },
      { name: '../../etc/passwd', thumb: 'javascript:window.__pwned=1', shown: '../../etc/passwd' },
      { name: 'a\u0007b\u202Egnp.exe\nc', thumb: 'data:text/html;base64,PHNjcmlwdD4=', shown: 'a\uFFFDb\uFFFDgnp.exe\uFFFDc' },
      { name: 'x'.repeat(300), thumb: 'data:image/jpeg;base64,"><script>window.__pwned=1</script>', shown: `${'x'.repeat(119)}…` },
      { name: 'fine.png', thumb: `data:image/png;base64,${png(2, 2).toString('base64')}`, shown: 'fine.png', img: true },
    ];
    const prompt = e2e.pushId();
    const attachments = {};
    rows.forEach((r, i) => {
      attachments[`a${i}`] = { meta: JSON.stringify({ name: r.name, type: 'image/png', size: 10, sha256: '0'.repeat(64), chunks: 1 }), thumb: r.thumb };
    });
    await services.db('PUT', `${conversation}/attachments/${prompt}`, attachments);
    await services.db('PUT', `${conversation}/messages/${prompt}`, { role: 'user', status: 'done', text: 'hostile names', timestamp: { '.sv': 'timestamp' } });
    await driver.get(`${services.appUrl}#/c/${conversation}`);
    const bubble = `li.message.user[data-message="${prompt}"]`;
    const shown = await waitFor('the hostile attachments listed', async () => {
      const list = await js(`return [...document.querySelectorAll('${bubble} li.attachment')].map((li) => ({
        name: li.querySelector('.attachment-name').textContent, img: li.querySelectorAll('img').length,
        elements: li.querySelector('.attachment-name').children.length }))`);
      return list.length === rows.length && list;
    });
    rows.forEach((r, i) => {
      assert.equal(shown[i].name, r.shown, `row ${i}: the name as text`);
      assert.equal(shown[i].elements, 0, `row ${i}: no markup made`);
      assert.equal(shown[i].img, r.img ? 1 : 0, `row ${i}: ${r.img ? 'a picture' : 'no picture'}`);
    });
    assert.equal(await js('return window.__pwned'), null);
    assert.equal(await noOverflow(), true, 'a long name stays within the screen');
    // Its answer failed, with nothing more to say than that: no stray words in its bubble.
    const failed = e2e.pushId();
    await services.db('PUT', `${conversation}/messages/${failed}`, { role: 'assistant', status: 'error', text: 'it broke', prompt, timestamp: { '.sv': 'timestamp' } });
    const said = await waitFor('the failure shown', () => textOf(`li.message.assistant[data-message="${failed}"]`));
    assert.doesNotMatch(said, /null|undefined/);
    // Its files left with the answer: Retry gives the text back to be sent with them again, and sends nothing.
    const before = (await promptsIn(conversation)).length;
    await click(`li.message.assistant[data-message="${failed}"] button.retry`);
    assert.equal(await $('textarea[name=prompt]').getAttribute('value'), 'hostile names');
    assert.equal(await errorText(), 'The prompt\'s text is back in the box below, but not its files (they leave the database once answered): attach them again, then send.');
    await new Promise((r) => setTimeout(r, 500)); // a prompt sent would be written by now
    assert.equal((await promptsIn(conversation)).length, before);
    await $('textarea[name=prompt]').clear();
  });
});

const CHANGES = {
  git: true,
  files: [
    { path: 'src/main.cpp', kind: 'modified', binary: false, added: 30, removed: 5 },
    { path: 'docs/<b>new</b>.md', kind: 'added', binary: false, added: 12, removed: 0 },
    { path: 'icons/logo.png', from: 'icons/old.png', kind: 'renamed', binary: true, added: 0, removed: 2 },
  ],
  more: 2,
  added: 42,
  removed: 7,
};
const HOSTILE_DIFF = [
  'diff --git a/src/main.cpp b/src/main.cpp', '--- a/src/main.cpp', '+++ b/src/main.cpp', '@@ -1,3 +1,3 @@', ' int main() {',
  '-  return 1; <script>window.__pwned=1</script>', '+  return 0; <img src=x onerror="window.__pwned=1">', `+  // ${'long line '.repeat(60)}`, ' }',
].join('\n');

// The diff request the phone wrote for this screen (waited for).
const diffRequest = () => waitFor('a diff request', async () => {
  const all = (await services.db('GET', '_sessionRequests')) || {};
  const found = Object.entries(all).filter(([, r]) => r.kind === 'diff');
  return found.length === 1 && { id: found[0][0], ...found[0][1] };
});

async function changesOnScreen(conversation, prompt, label) {
  const answerKey = await answer(conversation, prompt, CHANGES);
  await driver.get(`${services.appUrl}#/c/${conversation}`);
  const line = `li.message.assistant[data-message="${answerKey}"] a.changes-summary`;
  await waitFor('the summary line', async () => (await textOf(line)) === '5 files changed +42 \u22127');
  assert.doesNotMatch(await textOf(`li.message.assistant[data-message="${answerKey}"]`), /null|undefined/);
  await click(line);
  await waitFor('the changes view', async () => (await $$('ul.changed-files li')).length === 4);
  const rows = await js("return [...document.querySelectorAll('ul.changed-files li')].map((li) => li.textContent)");
  assert.deepEqual(rows, ['All files', 'src/main.cppmodified+30 \u22125', 'docs/<b>new</b>.mdnew+12 \u22120', 'icons/old.png \u2192 icons/logo.pngrenamedbinary']);
  assert.equal(await textOf('.changes-more'), 'and 2 more');

  // A file's diff: asked with a request the test answers as the relay does, shown as marked text.
  await click('ul.changed-files li:nth-child(2) button');
  const request = await diffRequest();
  assert.equal(request.computer, COMPUTER);
  assert.equal(request.conversation, conversation);
  assert.equal(request.message, answerKey);
  assert.equal(await opened('_sessionRequests', request.id, 'file', request.file), 'src/main.cpp');
  const diff = account ? await sealAt(account, uid(), '_sessionRequests', request.id, 'answer/diff', HOSTILE_DIFF) : HOSTILE_DIFF;
  await services.db('PUT', `_sessionRequests/${request.id}/answer`, { diff, answered: { '.sv': 'timestamp' } });
  const lines = await waitFor('the diff shown', async () => {
    const list = await js("return [...document.querySelectorAll('pre.diff .diff-line')].map((l) => [l.className.replace('diff-line ', ''), l.textContent.replace(/\\n$/, '')])");
    return list.length === 9 && list;
  });
  assert.deepEqual(lines.map(([kind]) => kind), ['meta', 'meta', 'meta', 'hunk', 'same', 'del', 'add', 'add', 'same']);
  assert.deepEqual(lines.map(([, text]) => text), HOSTILE_DIFF.split('\n'));
  assert.equal(await js("return document.querySelectorAll('pre.diff script, pre.diff img, pre.diff *:not(span)').length"), 0, 'no markup made');
  assert.equal(await js('return window.__pwned'), null);
  assert.equal(await noOverflow(), true, 'long lines wrap within the screen');
  if (!account) assert.deepEqual(await accessibilityProblems(driver), [], 'the changes view with a diff');
  await screenshot(driver, `changes-diff-${label}`);

  // Another file: the first request goes, a new one for all files comes.
  await click('ul.changed-files li.all button');
  await waitFor('the first request removed, one for all files', async () => {
    const all = (await services.db('GET', '_sessionRequests')) || {};
    const list = Object.entries(all);
    return list.length === 1 && list[0][0] !== request.id && list[0][1].file === undefined;
  });
  const second = await diffRequest();
  const error = account ? await sealAt(account, uid(), '_sessionRequests', second.id, 'answer/error', 'The run\'s snapshot is gone.') : 'The run\'s snapshot is gone.';
  await services.db('PUT', `_sessionRequests/${second.id}/answer`, { error, answered: { '.sv': 'timestamp' } });
  await waitFor('the error said', async () => (await textOf('.diff-state')) === 'The run\'s snapshot is gone.');
  // A diff cut at its limit says so.
  await click('ul.changed-files li:nth-child(3) button');
  const third = await waitFor('a third request', async () => {
    const r = await diffRequest();
    return r.id !== second.id && r;
  });
  const cut = account ? await sealAt(account, uid(), '_sessionRequests', third.id, 'answer/diff', '+ a\n') : '+ a\n';
  await services.db('PUT', `_sessionRequests/${third.id}/answer`, { diff: cut, cut: true, answered: { '.sv': 'timestamp' } });
  await waitFor('the cut said', async () => (await textOf('.diff-state')) === 'The diff is long: only its first 512 KiB are shown.');
  assert.equal(await textOf('.diff-title'), 'docs/<b>new</b>.md');
  // Leaving the view removes its request.
  await driver.navigate().back();
  await waitFor('the request removed', async () => (await services.db('GET', '_sessionRequests')) === null);
  return answerKey;
}

describe('what a run changed', { timeout: 180_000 }, () => {
  test('encryption off: the summary line, the file list and a diff from a request the relay answers; the request goes with the view', async () => {
    await changesOnScreen(conversation, firstPrompt, 'plain');
  });

  test('outside git: the files with their sizes and no diff to ask for', async () => {
    const prompt = { id: e2e.pushId() };
    await services.db('PUT', `${conversation}/messages/${prompt.id}`, { role: 'user', status: 'done', text: 'write notes', timestamp: { '.sv': 'timestamp' } });
    const key = await answer(conversation, prompt, { git: false, files: [{ path: 'notes/todo.md', kind: 'added', size: 2048 }, { path: 'old.txt', kind: 'deleted', size: -1 }], more: 0, added: 0, removed: 0 });
    await driver.get(`${services.appUrl}#/c/${conversation}/changes/${key}`);
    await waitFor('the list', async () => (await $$('ul.changed-files li')).length === 2);
    assert.equal(await textOf('.changes-summary-line'), '2 files written (not in git: no diff)');
    assert.deepEqual(await js("return [...document.querySelectorAll('ul.changed-files li')].map((li) => li.textContent)"), ['notes/todo.mdnew2 KiB', 'old.txtdeleteddeleted']);
    assert.equal((await $$('ul.changed-files button')).length, 0);
  });
});

describe('with encryption on', { timeout: 300_000 }, () => {
  test('paired, the attachments, their thumbs, the settings and the changes are sealed at their places and read back', async () => {
    account = await makeAccountKey();
    await services.db('PUT', '_encryption', { keyId: account.keyId, since: { '.sv': 'timestamp' } });
    await driver.get(services.appUrl);
    await waitFor('the pairing screen', async () => (await $$('input[name=pairingCode]')).length === 1);
    const offer = await makePairingOffer(account, uid(), Date.now() + 10 * 60_000);
    await services.db('PUT', `_pairing/${offer.offerId}`, offer.record);
    await (await $('input[name=pairingCode]')).sendKeys(offer.code);
    await $('main form button[type=submit]').click();
    await waitFor('paired', async () => (await $$('button.continue')).length === 1);
    await $('button.continue').click();
    await waitFor('the app proper', async () => (await $$('a[href="#/new"]')).length === 1);

    const sent = await attachAndSend('sealed');
    // Nothing of them readable in the database.
    const raw = await services.db('GET', `${sent.conversation}/attachments/${sent.prompt.id}`);
    for (const a of Object.values(raw)) {
      assert.ok(e2e.isSealedText(a.meta));
      for (const c of Object.values(a.chunks)) assert.ok(e2e.isSealedText(c));
    }
    assert.equal(JSON.stringify(raw).includes('notes.txt'), false);
    await changesOnScreen(sent.conversation, sent.prompt, 'sealed');
  });
});
