// The conversation as a chat reads, in Chromium at a phone's size, against the real
// farwick --headless with the CLI double, the Authentication emulator and the database stand-in:
// prompts sent while another runs, one stopped, one failing, each answer under its prompt; then
// every screen checked at two phone sizes. One account and one browser; the tests run in order.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { By, Key, PHONE, Services, screenshot, setViewport, signInThroughTheForm, startBrowser, waitFor } from './harness.mjs';

const FARWICK = process.env.FARWICK_BINARY;
const SMALL = { width: 320, height: 640 };
const services = new Services();
let driver;

const $ = (css) => driver.findElement(By.css(css));
const $$ = (css) => driver.findElements(By.css(css));
const js = (body, ...args) => driver.executeScript(body, ...args);
const hash = () => js('return location.hash');
// Clicks `css` once it is on the page; found again when the list was redrawn under the click.
function click(css) {
  return waitFor(`${css} clicked`, async () => {
    const [el] = await $$(css);
    if (!el || !(await el.isDisplayed())) return false;
    await el.click();
    return true;
  }, 30_000);
}

async function messagesIn(conversation) {
  const node = await services.db('GET', `${conversation}/messages`);
  return Object.keys(node || {}).sort().map((k) => ({ id: k, ...node[k] }));
}

// Sends from the prompt box as a person at a keyboard does: typed, then Enter.
async function sendByKeyboard(text) {
  const box = await $('textarea[name=prompt]');
  await box.sendKeys(text, Key.ENTER);
  await waitFor(`"${text}" sent`, async () => (await box.getAttribute('value')) === '');
}

// The list as it reads, top to bottom: each message's kind and what it is of.
const readingOrder = () => js(`
  return [...document.querySelectorAll('ol.messages > li.message')].map((li) => ({
    role: li.classList.contains('user') ? 'user' : 'assistant',
    id: li.dataset.message || null,
    answers: li.dataset.answers || null,
    live: li.classList.contains('live'),
  }));`);

// A button of the message `li` by its visible label.
const buttonIn = async (css, label) => {
  for (const b of await $$(`${css} button`)) if ((await b.getText()) === label && (await b.isDisplayed())) return b;
  return null;
};

before(async () => {
  assert.ok(FARWICK, 'FARWICK_BINARY names the farwick program to test against');
  await services.start();
  services.writeConfig();
  await services.signUp(`chat-${Date.now()}@farwick.test`, 'chat-secret-1');
  await services.startFarwick(FARWICK);
  driver = await startBrowser(PHONE);
  await signInThroughTheForm(driver, services.appUrl, services.user);
  await waitFor('the computer idle', async () => (await js("return document.querySelector('.computer .badge')?.textContent")) === 'idle', 90_000);
}, { timeout: 600_000 });

after(async () => {
  if (driver) await driver.quit().catch(() => {});
  await services.stop();
});

let conversation;
describe('the conversation as a chat', { timeout: 240_000 }, () => {
  test('three prompts in a row, one stopped and one failing: each answer under its prompt, formed where it ends up', async () => {
    await click('a[href="#/new"]');
    await waitFor('the prompt box', async () => (await $$('textarea[name=prompt]')).length === 1);
    // Shift+Enter is a new line, Enter sends.
    const box = await $('textarea[name=prompt]');
    await box.sendKeys('bold: explain', Key.chord(Key.SHIFT, Key.ENTER), 'the plan');
    assert.equal(await box.getAttribute('value'), 'bold: explain\nthe plan');
    await box.sendKeys(Key.ENTER);
    await waitFor('the conversation page', async () => (await hash()).startsWith('#/c/'));
    conversation = decodeURIComponent((await hash()).slice('#/c/'.length));
    const p1 = await waitFor('the first prompt written', async () => (await messagesIn(conversation))[0]?.id);

    // Watched in the page at every frame: where the first prompt's answer is, and what it shows.
    await js(`
      const w = window.__turn = { frames: [], node: null, box: null };
      const look = () => {
        const li = document.querySelector('li.message.assistant[data-answers="' + arguments[0] + '"]');
        const box = li && li.querySelector('.markdown');
        if (li && box) {
          if (!w.node) w.node = li;
          if (!w.box) w.box = box;
          const r = li.getBoundingClientRect();
          const b = box.getBoundingClientRect();
          // Placed against the prompt above it, the text against its bubble.
          w.frames.push({
            live: li.classList.contains('live'), same: li === w.node && box === w.box,
            gap: r.top - li.previousElementSibling.getBoundingClientRect().bottom, boxTop: b.top - r.top, boxHeight: b.height,
            strong: li.querySelector('.markdown strong')?.textContent || '',
            inPrompt: Boolean(li.closest('li.message.user')),
            afterPrompt: li.previousElementSibling?.dataset.message === arguments[0],
            raw: /\\*\\*|\\| ---/.test(li.textContent),
          });
        }
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);`, p1);

    // Two more while the first runs: they wait their turn, and say so under themselves.
    await sendByKeyboard('slow: walk through every file');
    await sendByKeyboard('fail: count the lines');
    const [, p2, p3] = await waitFor('three prompts written', async () => {
      const prompts = (await messagesIn(conversation)).filter((m) => m.role === 'user');
      return prompts.length === 3 && prompts.map((m) => m.id);
    });
    await waitFor('the third waiting its turn', async () =>
      (await js(`return document.querySelector('li.message[data-message="${p3}"] .progress-label')?.textContent`))
        === 'Waiting: another prompt of this conversation is running', 30_000);

    // The first answer forms in its own bubble below its prompt, as Markdown while it streams.
    await waitFor('bold text while the first prompt runs', async () =>
      (await js('return window.__turn.frames')).some((f) => f.live && f.strong === 'bold step'), 60_000);
    assert.equal((await services.db('GET', `${conversation}/messages/${p1}/status`)), 'processing', 'still running when bold showed');
    await screenshot(driver, 'chat-forming-phone');
    await waitFor('the first answer', async () => (await js('return window.__turn.frames')).some((f) => !f.live), 60_000);
    const frames = await js('return window.__turn.frames');
    const lastLive = frames.filter((f) => f.live).pop();
    const firstDone = frames.find((f) => !f.live);
    assert.ok(frames.every((f) => f.same), 'one bubble and one text box from the first words to the answer');
    assert.ok(frames.every((f) => !f.inPrompt && f.afterPrompt), 'always outside the prompt\'s bubble, right after it');
    assert.ok(frames.every((f) => !f.raw), 'no Markdown syntax on screen while it forms');
    // No jump at the end: the answer's text is where the live text was, laid out the same.
    for (const k of ['gap', 'boxTop', 'boxHeight']) assert.ok(Math.abs(firstDone[k] - lastLive[k]) < 1, `${k}: ${lastLive[k]} -> ${firstDone[k]}`);

    // The second runs: stopped by the person.
    await waitFor('the second running', async () =>
      /^Running/.test(await js(`return document.querySelector('li.message.assistant.live[data-answers="${p2}"] .progress-label')?.textContent || ''`)), 60_000);
    // How the run goes, and its Cancel, are with the answer forming below the prompt.
    const cancel = await buttonIn(`li.message.assistant.live[data-answers="${p2}"]`, 'Cancel');
    await js("arguments[0].scrollIntoView({ block: 'center' })", cancel);
    await cancel.click();
    // The third fails with the API's error, said in plain words.
    await waitFor('the failure explained', async () =>
      (await js(`return document.querySelector('li.message.assistant[data-answers="${p3}"] .failure')?.textContent`)) === 'Claude is overloaded right now.', 90_000);

    const stored = await messagesIn(conversation);
    const answers = stored.filter((m) => m.role === 'assistant');
    assert.deepEqual(answers.map((a) => a.prompt).sort(), [p1, p2, p3].sort(), 'the relay names the prompt of each answer');
    const answerOf = (p) => answers.find((a) => a.prompt === p).id;
    assert.deepEqual((await readingOrder()).map((m) => [m.role, m.id]), [
      ['user', p1], ['assistant', answerOf(p1)], ['user', p2], ['assistant', answerOf(p2)], ['user', p3], ['assistant', answerOf(p3)],
    ]);
    // Key order would read otherwise: the later prompts were written before the first answer.
    assert.deepEqual(stored.map((m) => m.role), ['user', 'user', 'user', 'assistant', 'assistant', 'assistant']);

    const stopped = `li.message.assistant[data-answers="${p2}"]`;
    assert.equal(await $(`${stopped} .stopped-text`).getText(), 'You stopped this');
    assert.doesNotMatch(await $(stopped).getText(), /Error/i);
    const failed = `li.message.assistant[data-answers="${p3}"]`;
    assert.doesNotMatch(await js('return document.body.innerText'), /\{"type"|API Error/, 'no raw JSON on screen');
    await $(`${failed} details summary`).click();
    assert.match(await $(`${failed} details pre`).getText(), /^API Error: 529 \{"type":"error"/, 'the raw text behind Details');
    await screenshot(driver, 'chat-failed-phone');

    // Retry sends the same text once, however often it is pressed.
    const retry = await buttonIn(failed, 'Retry');
    await js("arguments[0].scrollIntoView({ block: 'center' })", retry);
    await retry.click();
    await js('arguments[0].click(); arguments[0].click();', retry);
    const retried = await waitFor('the prompt sent again', async () => {
      const prompts = (await messagesIn(conversation)).filter((m) => m.role === 'user');
      return prompts.length === 4 && prompts[3];
    });
    assert.equal(retried.text, 'fail: count the lines');
    await waitFor('the retried prompt answered under itself', async () => {
      const order = await readingOrder();
      return order.length === 8 && order[6].id === retried.id && order[7].answers === retried.id && !order[7].live;
    }, 90_000);
    assert.equal((await messagesIn(conversation)).filter((m) => m.role === 'user').length, 4, 'sent once');
  });

  // The screens: [name, the screen it is opened from (null: typed in), how, what shows it].
  const screens = [
    ['home', null, null, '.computers .computer'],
    ['conversation', '#/', () => click(`a[data-conversation="${conversation}"]`), 'ol.messages .table-scroll'],
    ['new conversation', '#/', () => click('a[href="#/new"]'), 'ul.examples button'],
    // Scrolled away from the end and opened at once, so the place left is 40 px down for sure.
    ['settings', 'conversation', () => js("document.scrollingElement.scrollTo(0, 40); document.querySelector('a.settings-link').click()"), '.settings .card'],
  ];

  const checks = {
    // Every visible button and link a finger aims at, words inside an answer's text aside.
    'tap targets of 44×44 at least': () => js(`
      return [...document.querySelectorAll('button, a[href], summary, select')]
        .filter((el) => el.getClientRects().length && getComputedStyle(el).visibility !== 'hidden' && !el.closest('.markdown p, .markdown li, .markdown td'))
        .map((el) => { const r = el.getBoundingClientRect(); return { what: (el.getAttribute('aria-label') || el.textContent).trim().slice(0, 30), w: r.width, h: r.height }; })
        .filter((t) => t.w < 44 || t.h < 44);`),
    'no sideways scroll of the page': () => js(`
      const s = document.scrollingElement;
      return s.scrollWidth > s.clientWidth ? [{ scrollWidth: s.scrollWidth, clientWidth: s.clientWidth }] : [];`),
    // A word broken across lines has more than one box.
    'table cells never break inside a word': () => js(`
      const broken = [];
      for (const cell of document.querySelectorAll('.markdown td, .markdown th')) {
        const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
        for (let t = walker.nextNode(); t; t = walker.nextNode()) {
          for (const m of t.data.matchAll(/\\S+/g)) {
            const range = document.createRange();
            range.setStart(t, m.index);
            range.setEnd(t, m.index + m[0].length);
            if (range.getClientRects().length > 1) broken.push(m[0]);
          }
        }
      }
      return broken;`),
  };

  for (const size of [PHONE, SMALL]) {
    test(`every screen at ${size.width}×${size.height}: tap targets, no sideways scroll, whole words in tables, Back`, async () => {
      await setViewport(driver, size);
      for (const [name, from, open, shownBy] of screens) {
        let previous = null;
        if (from === 'conversation') {
          // Scrolled away from its end: Back returns to the same place.
          await driver.get(`${services.appUrl}#/c/${encodeURIComponent(conversation)}`);
          await waitFor('the conversation', async () => (await $$('ol.messages .table-scroll')).length === 1, 30_000);
          await waitFor('the conversation settled', async () => (await $$('.markdown.interim')).length === 0, 30_000);
        } else {
          await driver.get(`${services.appUrl}${from || '#/'}`);
        }
        if (open) {
          previous = await hash();
          await open();
        }
        await waitFor(`the ${name} screen`, async () => (await $$(shownBy)).length > 0, 30_000);
        await waitFor(`the ${name} screen settled`, async () => (await $$('.markdown.interim')).length === 0, 30_000);
        await screenshot(driver, `chat-${name.replace(' ', '-')}-${size.width}`);
        for (const [check, run] of Object.entries(checks)) assert.deepEqual(await run(), [], `${name} at ${size.width} px: ${check}`);
        if (previous === null) continue;

        const here = await hash();
        // The arrow returns to the screen before; forward again; then the browser's Back does the same.
        await $('header button.back').click();
        await waitFor(`${name}: the arrow back to ${previous}`, async () => (await hash()) === previous);
        if (from === 'conversation') {
          let at;
          await waitFor('the conversation where it was left', async () => {
            at = await js('return document.scrollingElement.scrollTop');
            return Math.abs(at - 40) <= 2;
          }, 10_000).catch((err) => { throw new Error(`${err.message} (scrolled to ${at})`); });
        }
        await driver.navigate().forward();
        await waitFor(`${name} again`, async () => (await hash()) === here && (await $$(shownBy)).length > 0, 30_000);
        await driver.navigate().back();
        await waitFor(`${name}: the browser's Back to ${previous}`, async () => (await hash()) === previous);
      }
      await setViewport(driver, PHONE);
    });
  }

  test('a screen left at once does not move the one Back returns to', async () => {
    // The new conversation's screen focuses its prompt and, a moment later, scrolls to the end for
    // the on-screen keyboard: left before that moment, its timer must not move the next screen.
    await setViewport(driver, PHONE);
    await driver.get('about:blank');
    await driver.get(`${services.appUrl}#/c/${encodeURIComponent(conversation)}`);
    await waitFor('the conversation', async () => (await $$('ol.messages .table-scroll')).length === 1, 30_000);
    await waitFor('the conversation settled', async () => (await $$('.markdown.interim')).length === 0, 30_000);
    // In the page, so Back comes well within that moment however loaded the machine; read after a
    // timer of the page's own set later and for longer, so it runs after the screen's.
    const seen = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const s = document.scrollingElement;
      s.scrollTo(0, 40);
      addEventListener('hashchange', () => {
        const focused = document.activeElement && document.activeElement.name === 'prompt';
        addEventListener('hashchange', () => setTimeout(() => done({ focused, back: location.hash, at: s.scrollTop }), 400), { once: true });
        document.querySelector('header button.back').click();
      }, { once: true });
      location.hash = '#/new';`);
    assert.deepEqual({ focused: seen.focused, back: seen.back }, { focused: true, back: `#/c/${encodeURIComponent(conversation)}` });
    assert.ok(Math.abs(seen.at - 40) <= 2, `the conversation where it was left (scrolled to ${seen.at})`);
  });

  test('the top bar holds the conversation\'s title on one line; the app\'s name only on the list', async () => {
    // Opened straight from an address: Back has no screen before it here, so it goes to the list.
    await driver.get('about:blank');
    await driver.get(`${services.appUrl}#/c/${encodeURIComponent(conversation)}`);
    await waitFor('the title', async () => (await js("return document.querySelector('header .conversation-title')?.textContent")) === 'bold: explain');
    const title = await js(`const t = document.querySelector('header .conversation-title'); const s = getComputedStyle(t);
      return { oneLine: t.getClientRects().length === 1 && s.whiteSpace === 'nowrap', ellipsis: s.textOverflow, brand: document.querySelectorAll('header .brand').length };`);
    assert.deepEqual(title, { oneLine: true, ellipsis: 'ellipsis', brand: 0 });
    await $('header button.back').click();
    await waitFor('the list', async () => (await $$('header .brand')).length === 1);

    // An answer written while the person is elsewhere marks its conversation on the list, until opened.
    const mark = `a[data-conversation="${conversation}"] .unseen-mark`;
    assert.equal((await $$(mark)).length, 0, 'every answer here was seen');
    await services.db('POST', `${conversation}/messages`, { role: 'assistant', status: 'done', text: 'late **news**', timestamp: { '.sv': 'timestamp' } });
    await waitFor('the new answer marked', async () => (await $$(mark)).length === 1, 30_000);
    // Read in the page in one step: the list is drawn anew as data comes, so an element found first
    // may be gone by the time it is asked for its label.
    assert.equal(await js(`return document.querySelector('${mark}')?.getAttribute('aria-label')`), 'New answer');
    await click(`a[data-conversation="${conversation}"]`);
    await waitFor('the new answer shown', async () => (await js("return document.querySelector('ol.messages > li:last-child strong')?.textContent")) === 'news', 30_000);
    await $('header button.back').click();
    await waitFor('the list without the mark', async () => (await $$(`a[data-conversation="${conversation}"]`)).length === 1 && (await $$(mark)).length === 0);
  });
});
