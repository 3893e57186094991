// The web app in Chromium at a phone's size, against the real farwick --headless, the
// Authentication emulator and the database stand-in. One account and one browser for the
// whole file; the tests run in order, each starting from what the one before left.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  By, DESKTOP, Key, PHONE, Services, WEBAPP_DIR, accessibilityProblems, e2e, forgetKeptSession, keptSession, makeAccountKey, makePairingOffer, openAt,
  sealAt, screenshot, setColorScheme, setViewport, startBrowser, waitFor,
} from './harness.mjs';

const FARWICK = process.env.FARWICK_BINARY;
const { pushIdTime } = createRequire(import.meta.url)('../../tools/db-standin/pushid.js');
const services = new Services();
let driver;

const $ = (css) => driver.findElement(By.css(css));
const $$ = (css) => driver.findElements(By.css(css));
const textOf = async (css) => ((await $$(css))[0] ? (await $(css)).getText() : '');
const js = (body, ...args) => driver.executeScript(body, ...args);

// As a person types on a hardware keyboard: Enter sends a prompt, so a new line is Shift+Enter.
async function type(css, text) {
  const el = await $(css);
  await el.clear();
  const lines = text.split('\n');
  await el.sendKeys(...lines.flatMap((line, i) => (i ? [Key.chord(Key.SHIFT, Key.ENTER), line] : [line])));
}

// Picks an option; tried again when the list was rebuilt under the click (a computer's state moved).
const choose = (select, value) => waitFor(`${value} chosen`, async () => {
  await $(`select[name=${select}] option[value="${value}"]`).click();
  return (await js(`return document.querySelector('select[name=${select}]').value`)) === value;
});

async function expectAccessible(screen) {
  const problems = await accessibilityProblems(driver);
  assert.deepEqual(problems, [], `${screen}: serious or critical accessibility problems`);
}

// Light and dark, phone and desktop width, then back to a light phone.
async function screenshots(name) {
  for (const scheme of ['light', 'dark']) {
    await setColorScheme(driver, scheme);
    for (const [label, size] of [['phone', PHONE], ['desktop', DESKTOP]]) {
      await setViewport(driver, size);
      await screenshot(driver, `${name}-${label}-${scheme}`);
    }
  }
  await setColorScheme(driver, 'light');
  await setViewport(driver, PHONE);
}

async function messagesIn(conversation) {
  const node = await services.db('GET', `${conversation}/messages`);
  return Object.keys(node || {}).sort().map((k) => ({ id: k, ...node[k] }));
}

async function openConversation(key) {
  await driver.get(`${services.appUrl}#/c/${key}`);
  await waitFor('the conversation to show', async () => (await $$('.message')).length > 0);
}

before(async () => {
  assert.ok(FARWICK, 'FARWICK_BINARY names the farwick program to test against');
  await services.start();
  await services.signUp(`phone-${Date.now()}@farwick.test`, 'webapp-secret-1');
  await services.startFarwick(FARWICK);
  driver = await startBrowser(PHONE);
}, { timeout: 600_000 });

after(async () => {
  if (driver) await driver.quit().catch(() => {});
  await services.stop();
});

describe('the web app', { timeout: 170_000 }, () => {
  test("the computer's link sets the app up without typing; the first-run form takes a pasted snippet", async () => {
    const said = execFileSync(FARWICK, ['phone-link'], { env: { ...process.env, ...services.farwickEnv }, encoding: 'utf8', timeout: 60_000 });
    const link = said.split('\n').find((l) => l.startsWith(services.appUrl));
    assert.ok(link, said);
    assert.match(said, /█/, 'a QR code follows the link');
    await driver.get(link);
    // Straight to signing in: no first-run form, and the key is gone from the address.
    await waitFor('the sign-in form', async () => (await $$('input[name=email]')).length === 1);
    assert.equal((await $$('input[name=apiKey]')).length, 0);
    assert.equal(await js('return location.hash'), '');
    assert.deepEqual(JSON.parse(await js("return localStorage.getItem('farwick.config')")),
      { apiKey: 'fake-api-key', databaseURL: services.dbUrl, authEmulatorHost: services.authHost });

    await js('localStorage.clear()');
    await driver.get(services.appUrl);
    await waitFor('the first-run form', async () => (await $$('textarea[name=snippet]')).length === 1);
    const snippet = `// Your web app's Firebase configuration\nconst firebaseConfig = {\n  apiKey: "pasted-key",\n  databaseURL: "${services.dbUrl}",\n  projectId: "demo-farwick",\n};\n`;
    await js("const t = document.querySelector('textarea[name=snippet]'); t.value = arguments[0]; t.dispatchEvent(new Event('input'));", snippet);
    assert.equal(await js("return document.querySelector('input[name=databaseURL]').value"), services.dbUrl);
    assert.equal(await js("return document.querySelector('input[name=apiKey]').value"), 'pasted-key');
    await $('form button[type=submit]').click();
    await waitFor('the sign-in form', async () => (await $$('input[name=email]')).length === 1);
    assert.equal(JSON.parse(await js("return localStorage.getItem('farwick.config')")).apiKey, 'pasted-key');
    await js('localStorage.clear()');
  });

  test('first run asks for the services, then signs in and shows the computer idle', async () => {
    // No config.json served yet: the first-run form, whose answer stays on the device.
    await driver.get(services.appUrl);
    await waitFor('the first-run form', async () => (await $$('input[name=apiKey]')).length === 1);
    await expectAccessible('first-run form');
    await type('input[name=apiKey]', 'fake-api-key');
    await type('input[name=databaseURL]', 'ftp://nowhere');
    await $('form button[type=submit]').click();
    assert.match(await textOf('.error'), /Check the values/);
    await js("localStorage.clear()");

    services.writeConfig();
    await driver.get(services.appUrl);
    await waitFor('the sign-in form', async () => (await $$('input[name=email]')).length === 1);
    await expectAccessible('sign-in');
    await screenshots('sign-in');

    await type('input[name=email]', services.user.email);
    await type('input[name=password]', 'not-the-password');
    await $('form button[type=submit]').click();
    await waitFor('a refused sign-in to be explained', async () => /Wrong e-mail address or password/.test(await textOf('.error')));

    await type('input[name=password]', services.user.password);
    await $('form button[type=submit]').click();
    await waitFor('the computer to show idle', async () => (await textOf('.computer .badge')) === 'idle', 60_000);
    assert.ok((await textOf('.computer .host')).length > 0, 'the computer shows its host name');
    await waitFor('the live state', async () => (await textOf('.live-state')) === 'Online');

    // In IndexedDB, where the service worker reads it too; nothing of it left in localStorage.
    const kept = await keptSession(driver);
    assert.equal(kept.uid, services.user.uid);
    assert.equal(await js("return localStorage.getItem('farwick.session')"), null);
    assert.ok(kept.refreshToken);
    assert.ok(!JSON.stringify(kept).includes(services.user.password), 'no password kept');
    assert.equal(kept.idToken, undefined, 'the ID token stays in memory');
    await expectAccessible('home');
    await screenshots('home');
  });

  let conversation;
  test('a prompt gets a Markdown answer, and a follow-up stays in the same conversation', async () => {
    await $('a[href="#/new"]').click();
    await waitFor('the prompt box', async () => (await $$('textarea[name=prompt]')).length === 1);
    await expectAccessible('new conversation');
    await type('textarea[name=prompt]', 'What is in this folder?');
    await $('button.send').click();

    await waitFor('the answer', async () => (await $$('.message.assistant .markdown table')).length === 1, 60_000);
    conversation = await js("return decodeURIComponent(location.hash.slice('#/c/'.length))");
    assert.match(await textOf('.message.assistant .markdown h2'), /Answer/);
    assert.equal(await textOf('.message.assistant .markdown strong'), 'What is in this folder?');
    assert.equal((await $$('.message.assistant .markdown li')).length, 2);
    assert.equal(await textOf('.message.assistant pre code'), 'echo "from the double"');
    assert.equal((await $$('.message.assistant .code-frame button.copy')).length, 1);
    assert.equal(await textOf('.conversation-title'), 'What is in this folder?');

    await type('textarea[name=prompt]', 'and then?');
    await $('button.send').click();
    await waitFor('the second answer', async () => (await $$('.message.assistant')).length === 2, 60_000);
    // The done mark follows the answer record; the list is re-drawn when it arrives.
    await waitFor('both prompts done', async () =>
      (await messagesIn(conversation)).filter((m) => m.status === 'done').length === 4, 60_000);
    const shown = await js("return [...document.querySelectorAll('.message')].map((m) => m.getAttribute('data-message'))");

    // Written exactly as farwick-remote writes prompts (the relay adds its claim), answered in order.
    const stored = await messagesIn(conversation);
    assert.deepEqual(stored.map((m) => m.id), shown);
    assert.deepEqual(stored.map((m) => [m.role, m.status]), [['user', 'done'], ['assistant', 'done'], ['user', 'done'], ['assistant', 'done']]);
    const relayFields = ['claimedBy', 'progress'];
    assert.deepEqual(Object.keys(stored[2]).filter((k) => !relayFields.includes(k)).sort(), ['id', 'role', 'settings', 'status', 'text', 'timestamp']);
    // What decides the run, beside the text: plain JSON on an account without encryption.
    assert.deepEqual(JSON.parse(stored[2].settings), { role: 'user', computer: stored[2].claimedBy.computer, mode: 'skip', project: '', model: '', effort: '', session: '' });
    assert.equal(typeof stored[2].claimedBy.computer, 'string');
    assert.equal(stored[2].text, 'and then?');
    assert.equal(typeof stored[2].timestamp, 'number');
    await expectAccessible('conversation');
    await screenshots('conversation');

    await driver.get(services.appUrl);
    await waitFor('the conversation in the list', async () => (await textOf('a.conversation .title')) === 'What is in this folder?');
  });

  test('a running prompt shows its progress, and Cancel writes cancel: true', async () => {
    // Written as a computer that claimed it would leave it; "processing", so farwick leaves it alone.
    const key = (await services.db('POST', '', { createdAt: 1, computer: 'desk-1' })).name;
    await services.db('PUT', '_computers/desk-1', { status: 'busy', hostname: 'desk-one', version: '1.2.3', lastSeen: { '.sv': 'timestamp' } });
    const prompt = (await services.db('POST', `${key}/messages`, {
      role: 'user', status: 'processing', text: 'run the tests', timestamp: { '.sv': 'timestamp' },
      claimedBy: { computer: 'desk-1', host: 'desk-one' },
      progress: { text: 'So far: **3 of 5** passed', step: 'Running: npm test', updated: { '.sv': 'timestamp' } },
    })).name;
    await openConversation(key);
    await waitFor('the progress', async () => (await textOf('.progress .step')) === 'Running: npm test');
    // The text so far forms in the answer's bubble below the prompt, not in the prompt's own.
    assert.equal(await textOf(`li.message.assistant.live[data-answers="${prompt}"] .so-far strong`), '3 of 5');
    assert.equal((await $$(`li.message.user[data-message="${prompt}"] .so-far`)).length, 0);
    assert.equal(await textOf('.progress-label'), 'Running on desk-one');
    assert.match(await textOf('.where'), /desk-one/);
    await expectAccessible('progress');
    await screenshot(driver, 'progress-phone-light');

    // Progress moves on while the page is open.
    await services.db('PATCH', `${key}/messages/${prompt}/progress`, { step: 'Running: npm run lint' });
    await waitFor('the new step', async () => (await textOf('.progress .step')) === 'Running: npm run lint');

    await $('.progress button.cancel').click();
    await waitFor('cancel: true in the database', async () => (await services.db('GET', `${key}/messages/${prompt}/cancel`)) === true);
    await waitFor('the stopping state', async () => (await textOf('.progress-label')) === 'Stopping…');
    assert.equal((await $$('.progress button.cancel')).length, 0);
    await services.db('DELETE', '_computers');
  });

  test('a new conversation asks for the computer, then its project; header and list show both', async () => {
    // Two more computers (no relay runs for them, so their prompts wait): one offering two projects,
    // one offering one (nothing to ask there).
    const seen = { '.sv': 'timestamp' };
    await services.db('PUT', '_computers/desk-2', {
      status: 'idle', hostname: 'desk-two', version: '1.2.3', lastSeen: seen,
      projects: { pa: { name: 'Repo A' }, pb: { name: 'Repo B' } },
    });
    await services.db('PUT', '_computers/desk-3', { status: 'idle', hostname: 'desk-three', version: '1.2.3', lastSeen: seen, projects: { po: { name: 'Only' } } });
    const projectRowShown = () => js("return !document.querySelector('select[name=project]').closest('.picker').hidden");
    try {
      await driver.get(`${services.appUrl}#/new`);
      await waitFor('the computer picker', async () => (await $$('select[name=computer] option[value="desk-3"]')).length === 1 &&
        (await $('select[name=computer]').isDisplayed()));
      await choose('computer', 'desk-3');
      await waitFor('no project question for one project', async () => !(await projectRowShown()));
      await choose('computer', 'desk-2');
      await waitFor('the project picker', async () => (await projectRowShown()) && (await $$('select[name=project] option')).length === 2);
      assert.deepEqual(await js("return [...document.querySelectorAll('select[name=project] option')].map((o) => o.textContent)"), ['Repo A', 'Repo B']);
      await $('select[name=project] option[value="pb"]').click();
      await expectAccessible('new conversation with projects');
      await type('textarea[name=prompt]', 'in which folder?');
      await $('button.send').click();
      await waitFor('the conversation page', async () => (await js('return location.hash')).startsWith('#/c/'));
      const key = await js("return decodeURIComponent(location.hash.slice('#/c/'.length))");
      const stored = await services.db('GET', key);
      assert.equal(stored.computer, 'desk-2');
      assert.equal(stored.project, 'pb');
      await waitFor('the header', async () => /desk-two/.test(await textOf('.where')) && /Repo B/.test(await textOf('.where')));

      await driver.get(services.appUrl);
      await waitFor('the project in the list', async () =>
        (await js(`return document.querySelector('a[data-conversation="${key}"] .project')?.textContent || ''`)) === ' · Repo B');
      await services.db('DELETE', key);
    } finally {
      await services.db('DELETE', '_computers/desk-2');
      await services.db('DELETE', '_computers/desk-3');
    }
  });


  // The prompt's tool uses as the page shows them: [{tool, details, decision, buttons}].
  const approvalsShown = (prompt) => js(`
    return [...document.querySelectorAll('li.message[data-message="' + arguments[0] + '"] li.approval')].map((a) => ({
      tool: a.querySelector('.approval-tool').textContent,
      details: a.querySelector('.approval-details') ? a.querySelector('.approval-details').textContent : '',
      decision: a.querySelector('.approval-decision') ? a.querySelector('.approval-decision').textContent : null,
      buttons: [...a.querySelectorAll('button')].map((b) => b.textContent),
    }));`, prompt);
  const lastPrompt = async (key) => (await messagesIn(key)).filter((m) => m.role === 'user').pop();

  test('"Ask before running tools" writes permissions; the relay asks, Allow lets the run finish, Deny ends it with the model told', async () => {
    await driver.get(`${services.appUrl}#/new`);
    await waitFor('the prompt box', async () => (await $$('textarea[name=prompt]')).length === 1);
    // This computer publishes skip: off until chosen.
    await waitFor('the computer known', async () => /idle|busy/.test(await textOf('.where')));
    assert.equal(await $('input[name=ask]').isSelected(), false);
    await $('input[name=ask]').click();
    await type('textarea[name=prompt]', 'tool: look around\nuse-tool Bash {"command": "ls -la /srv/projects"}');
    await $('button.send').click();
    await waitFor('the conversation page', async () => (await js('return location.hash')).startsWith('#/c/'));
    const key = await js("return decodeURIComponent(location.hash.slice('#/c/'.length))");
    assert.equal((await services.db('GET', key)).permissions, 'ask');

    // Over the stream as soon as the relay writes it, with its buttons.
    let prompt = await waitFor('the prompt written', async () => (await lastPrompt(key))?.id);
    await waitFor('the request on the page', async () => (await approvalsShown(prompt)).length === 1, 60_000);
    assert.deepEqual(await approvalsShown(prompt), [{ tool: 'Bash', details: 'ls -la /srv/projects', decision: null, buttons: ['Allow', 'Deny'] }]);
    assert.match(await textOf(`li.message[data-message="${prompt}"] .step`), /Waiting for your approval: Bash/);
    await expectAccessible('approval request');
    await screenshots('approval');
    // The list says which conversation waits for the person.
    await driver.get(services.appUrl);
    await waitFor('the conversation marked as asking', async () =>
      (await js(`return document.querySelector('a[data-conversation="${key}"] .badge')?.textContent || ''`)) === 'asks you');
    await openConversation(key);
    await waitFor('the request again', async () => (await $$('li.approval button.allow')).length === 1);
    await $('li.approval button.allow').click();
    await waitFor('the run finished with the tool run', async () => /Bash: ran/.test(await textOf('.message.assistant:last-child')), 60_000);
    const decided = Object.values((await lastPrompt(key)).approvals);
    assert.deepEqual(decided.map((a) => [a.tool, a.decision]), [['Bash', 'allow']]);
    await waitFor('the decision shown', async () => (await approvalsShown(prompt))[0].decision === 'Allowed');

    // Details come from whoever can write the database: shown as text, never as markup.
    const hostile = '<img src=x onerror="window.__owned = 7"><script>window.__owned = 8</script>';
    await type('textarea[name=prompt]', `tool: again\nuse-tool Bash ${JSON.stringify({ command: hostile })}`);
    await $('button.send').click();
    prompt = await waitFor('the second prompt written', async () => {
      const m = await lastPrompt(key);
      return m && m.id !== prompt && m.id;
    });
    await waitFor('the second request', async () => (await approvalsShown(prompt)).length === 1, 60_000);
    assert.equal((await approvalsShown(prompt))[0].details, hostile);
    assert.deepEqual(await js(`return { owned: window.__owned ?? null,
      active: document.querySelectorAll('li.approval img, li.approval script').length }`), { owned: null, active: 0 });
    await type('li.approval.waiting input[name=reason]', 'not on this machine');
    await $('li.approval.waiting button.deny').click();
    await waitFor('the run ended with the model told', async () =>
      /Bash: denied: not on this machine/.test(await textOf('.message.assistant:last-child')), 60_000);
    const denied = Object.values((await lastPrompt(key)).approvals);
    assert.deepEqual(denied.map((a) => [a.decision, a.message]), [['deny', 'not on this machine']]);
    await waitFor('the denial shown', async () => (await approvalsShown(prompt))[0].decision === 'Denied: not on this machine');
    assert.equal(await js('return window.__owned ?? null'), null);
  });

  test('a computer that publishes ask mode has "Ask before running tools" on by default', async () => {
    const seen = { '.sv': 'timestamp' };
    await services.db('PUT', '_computers/asker', { status: 'idle', hostname: 'asker', version: '1.2.3', lastSeen: seen, permissions: 'ask' });
    try {
      await driver.get(`${services.appUrl}#/new`);
      await waitFor('the computer picker', async () => (await $$('select[name=computer] option[value="asker"]')).length === 1);
      await choose('computer', 'asker');
      await waitFor('on for the asking computer', () => $('input[name=ask]').isSelected());
      const other = await js("return [...document.querySelectorAll('select[name=computer] option')].map((o) => o.value).find((v) => v !== 'asker')");
      await choose('computer', other);
      await waitFor('off for the other', async () => !(await $('input[name=ask]').isSelected()));
    } finally {
      await services.db('DELETE', '_computers/asker');
    }
  });

  // What the page shows of one prompt: its status line, and whether anything in it still moves.
  // The answer's bubble forming below it counts as the prompt's.
  const promptState = (id) => js(`
    const li = document.querySelector('li.message[data-message="' + arguments[0] + '"]');
    if (!li) return null;
    const forming = document.querySelector('li.message.assistant.live[data-answers="' + arguments[0] + '"]');
    const parts = forming ? [li, forming] : [li];
    const count = (css) => parts.reduce((n, p) => n + p.querySelectorAll(css).length, 0);
    const label = (forming || li).querySelector('.progress-label');
    return {
      label: label ? label.textContent : null,
      animated: document.getAnimations().filter((a) => a.effect && a.effect.target && parts.some((p) => p.contains(a.effect.target))).length,
      spinner: count('.spinner'),
      progress: count('.step, .so-far'),
      cancel: count('button.cancel'),
    };`, id);
  const ended = (label) => ({ label, animated: 0, spinner: 0, progress: 0, cancel: 0 });

  test('the mode picker offers what the computer allows; plans and questions get cards of their own; the answer says how it ran', async () => {
    const seen = { '.sv': 'timestamp' };
    await services.db('PUT', '_computers/careful', {
      status: 'idle', hostname: 'careful', version: '1.2.3', lastSeen: seen, permissions: 'ask',
      models: ['opus', 'sonnet'], efforts: ['low', 'medium', 'high', 'xhigh', 'max'],
    });
    const conversation = 'modes-conversation';
    try {
      await driver.get(`${services.appUrl}#/new`);
      await waitFor('the computer picker', async () => (await $$('select[name=computer] option[value="careful"]')).length === 1);
      const offered = () => js("return [...document.querySelectorAll('select[name=mode] option')].map((o) => o.value + ':' + o.textContent)");
      await choose('computer', 'careful');
      await waitFor('Plan and Ask alone', async () => JSON.stringify(await offered()) === JSON.stringify(['plan:Plan', 'ask:Ask']));
      assert.deepEqual(await js("return [...document.querySelectorAll('select[name=model] option')].map((o) => o.value)"), ['', 'opus', 'sonnet']);
      const other = await js("return [...document.querySelectorAll('select[name=computer] option')].map((o) => o.value).find((v) => v !== 'careful')");
      await choose('computer', other);
      await waitFor('all four on a computer that allows them', async () => (await offered()).length === 4);
      await expectAccessible('new conversation with modes');

      // Played as the computer would: a plan (hostile Markdown in it) and a question wait on a running prompt.
      const hostilePlan = '# Plan\n\n1. Rename **the module**\n\n<img src=x onerror="window.__owned=1"> [x](javascript:window.__owned=2)';
      const questions = [
        { question: 'Which colour?', header: 'Colour', multiSelect: false, options: [{ label: 'Red', description: 'warm' }, { label: 'Blue', description: 'cool' }] },
        { question: 'Which sizes?', header: 'Sizes', multiSelect: true, options: [{ label: 'S', description: '' }, { label: 'M', description: '' }, { label: 'L', description: '' }] },
        { question: 'Where?', header: 'Place', multiSelect: false, options: [{ label: 'Here', description: '' }, { label: 'There', description: '' }] },
      ];
      await services.db('PUT', conversation, {
        createdAt: 1, computer: 'careful', mode: 'plan', permissions: 'ask',
        messages: {
          m1: {
            role: 'user', status: 'processing', text: 'Tidy up', timestamp: seen, claimedBy: { computer: 'careful', host: 'careful' },
            approvals: {
              p1: { kind: 'plan', tool: 'ExitPlanMode', details: '{}', plan: hostilePlan, requested: 1 },
              q1: { kind: 'question', tool: 'AskUserQuestion', details: '{}', questions: JSON.stringify(questions), requested: 2 },
            },
          },
        },
      });
      await driver.get(`${services.appUrl}#/c/${conversation}`);
      await waitFor('the plan as Markdown', async () => (await textOf('li.approval.plan .plan-text strong')) === 'the module', 30_000);
      assert.deepEqual(await js(`return { owned: window.__owned ?? null,
        active: document.querySelectorAll('li.approval img, li.approval script, li.approval a[href^="javascript"]').length }`), { owned: null, active: 0 });
      assert.deepEqual(await js("return [...document.querySelectorAll('li.approval.plan button')].map((b) => b.textContent)"), ['Approve', 'Keep planning']);
      // Within an Ask computer's limit, an approved plan goes on in Ask.
      assert.deepEqual(await js("return [...document.querySelectorAll('li.approval.plan select[name=then] option')].map((o) => o.value)"), ['ask']);
      assert.deepEqual(await js("return [...document.querySelectorAll('li.approval.question legend')].map((l) => l.textContent)"),
        ['ColourWhich colour?', 'SizesWhich sizes?', 'PlaceWhere?']);
      assert.equal((await $$('li.approval.question input[type=checkbox]')).length, 3, 'check boxes for the question that takes several');
      await expectAccessible('plan and question cards');
      await screenshots('plan-and-question');

      // Each control brought to the middle of the phone's screen before its tap (the header stays on top).
      const tap = async (css) => {
        await js('arguments[0].scrollIntoView({ block: "center" })', await $(css));
        await $(css).click();
      };
      await tap('li.approval.plan button.allow');
      await js("[...document.querySelectorAll('li.approval.question button.option')].find((b) => b.textContent.startsWith('Blue')).click()");
      await js("for (const v of ['S', 'L']) document.querySelector('li.approval.question input[type=checkbox][value=' + v + ']').click()");
      const others = await $$('li.approval.question input[name=other]');
      await others[2].sendKeys('under the stairs');
      await tap('li.approval.question button.allow');
      const decided = await waitFor('both written', async () => {
        const c = await services.db('GET', conversation);
        const a = c.messages.m1.approvals;
        return a.p1.decision && a.q1.decision && c;
      });
      const a = decided.messages.m1.approvals;
      assert.deepEqual([a.p1.decision, a.p1.then], ['allow', 'ask']);
      assert.equal(a.q1.decision, 'allow');
      assert.deepEqual(JSON.parse(a.q1.answers), { 'Which colour?': 'Blue', 'Which sizes?': 'S, L', 'Where?': 'under the stairs' });
      assert.equal(decided.mode, 'ask', 'the conversation goes on in the mode the plan was approved for');

      // The answer, with how it ran beneath it.
      await services.db('PATCH', `${conversation}/messages/m1`, { status: 'done' });
      await services.db('PUT', `${conversation}/messages/m2`, { role: 'assistant', status: 'done', text: 'Done.', mode: 'accept-edits', model: 'sonnet', timestamp: seen });
      await waitFor('mode and model under the answer', async () => (await textOf('.message.assistant .how-it-ran')) === 'Accept edits · sonnet');
      assert.equal(await textOf('li.approval.plan .approval-decision'), 'Approved, then Ask');
    } finally {
      await services.db('DELETE', '_computers/careful');
      await services.db('DELETE', conversation);
    }
  });

  test('a prompt stopped while it runs ends with no spinner and no progress line, after a reload too', async () => {
    await driver.get(`${services.appUrl}#/new`);
    await waitFor('the prompt box', async () => (await $$('textarea[name=prompt]')).length === 1);
    await type('textarea[name=prompt]', 'slow: walk through every test');
    await $('button.send').click();
    await waitFor('the progress of the run', async () => (await textOf('.progress .step')) !== '', 60_000);
    const key = await js("return decodeURIComponent(location.hash.slice('#/c/'.length))");
    const prompt = (await messagesIn(key)).find((m) => m.role === 'user').id;
    assert.equal((await promptState(prompt)).spinner, 1);
    assert.ok((await promptState(prompt)).animated > 0, 'the spinner turns while the prompt runs');

    await $('.progress button.cancel').click();
    // The person's own stop, said neutrally: no error, no red.
    await waitFor('the answer of the stopped run', async () =>
      (await textOf('.message.assistant.stopped .stopped-text')) === 'You stopped this', 30_000);
    assert.doesNotMatch(await textOf('.message.assistant.stopped'), /Error/);
    assert.equal((await $$('.message.assistant.failed')).length, 0);
    await waitFor('the prompt done', async () => (await services.db('GET', `${key}/messages/${prompt}/status`)) === 'done', 30_000);
    // Within 5 s of the answer: nothing of the prompt moves, its progress has gone.
    await waitFor('the stopped prompt at rest', async () => {
      assert.deepEqual(await promptState(prompt), ended('Stopped'));
      return true;
    }, 5_000);
    await driver.navigate().refresh();
    await waitFor('the conversation after a reload', async () => (await $$('.message.assistant')).length === 1);
    assert.deepEqual(await promptState(prompt), ended('Stopped'));
    await screenshot(driver, 'stopped-phone-light');
  });

  test('the answer shows as it is written, growing in place, before the run ends', async () => {
    await driver.get(`${services.appUrl}#/new`);
    await waitFor('the prompt box', async () => (await $$('textarea[name=prompt]')).length === 1);
    await type('textarea[name=prompt]', 'live: write a long answer');
    await $('button.send').click();
    // Each look: the live text's length, whether it is the same box as before, the spinner.
    await js(`window.__liveBox = null;`);
    const look = () => js(`
      const box = document.querySelector('.message.assistant.live .so-far.live .markdown');
      const same = box !== null && box === window.__liveBox;
      if (box) window.__liveBox = box;
      return { text: box ? box.textContent : '', same, spinner: document.querySelectorAll('.progress .spinner').length };`);
    const seen = [];
    await waitFor('the text growing while the prompt runs', async () => {
      const now = await look();
      if (now.spinner === 1 && now.text) seen.push(now);
      return seen.length >= 3 && seen[seen.length - 1].text.length > seen[0].text.length;
    }, 60_000);
    const key = await js("return decodeURIComponent(location.hash.slice('#/c/'.length))");
    await waitFor('the answer', async () => (await $$('.message.assistant:not(.live) .markdown')).length === 1, 60_000);
    const answer = (await messagesIn(key)).find((m) => m.role === 'assistant').text;
    assert.equal(new TextEncoder().encode(answer).length, 20_000);
    // Shown as Markdown: its paragraphs' text without the blank lines between them.
    const flat = (t) => t.replace(/\s+/g, '');
    for (const s of seen) assert.ok(flat(answer).startsWith(flat(s.text)), 'what showed is the start of the answer');
    assert.ok(seen.slice(1).every((s) => s.same), 'the text grew in one box, not drawn anew');
    await waitFor('the progress gone', async () => (await $$('.progress, .so-far, .message.assistant.live')).length === 0, 10_000);
    await waitFor('the chunks collapsed', async () => {
      const prompt = (await messagesIn(key)).find((m) => m.role === 'user');
      return prompt.status === 'done' && !(prompt.progress && prompt.progress.chunks);
    }, 30_000);
  });

  test('no end state of a prompt leaves a spinner or a progress line, whatever fields its record keeps', async () => {
    // Written as a computer that ran them would leave them, each with the last progress it wrote.
    const key = (await services.db('POST', '', { createdAt: 6, computer: 'desk-9' })).name;
    const leftover = { text: 'So far: **half** of it', step: 'Running: npm test', updated: 5 };
    const claimed = { computer: 'desk-9', host: 'desk-nine' };
    const cases = [
      { name: 'answered', prompt: { status: 'done' }, answer: { status: 'done', text: 'all **done**' }, shown: ended(null) },
      { name: 'failed', prompt: { status: 'done' }, answer: { status: 'error', text: 'claude exited with status 1' }, shown: ended(null) },
      { name: 'stopped while it ran', prompt: { status: 'done', cancel: true }, answer: { status: 'error', text: 'cancelled from the remote client' }, shown: ended('Stopped') },
      { name: 'stopped before it ran', prompt: { status: 'done', cancel: true, progress: null, claimedBy: null }, answer: { status: 'error', text: 'cancelled from the remote client' }, shown: ended('Stopped') },
      { name: 'interrupted', prompt: { status: 'done' }, answer: { status: 'error', text: 'the run was interrupted' }, shown: ended(null) },
      { name: 'refused', prompt: { status: 'error', cancel: true }, answer: null, shown: ended('Stopped') },
      { name: 'refused without a cancel', prompt: { status: 'error' }, answer: null, shown: ended(null) },
    ];
    const ids = [];
    for (const [i, c] of cases.entries()) {
      const record = { role: 'user', text: `prompt ${i}: ${c.name}`, timestamp: 10 + i, claimedBy: claimed, progress: leftover, ...c.prompt };
      for (const k of Object.keys(record)) if (record[k] === null) delete record[k];
      ids.push((await services.db('POST', `${key}/messages`, record)).name);
      if (c.answer) await services.db('POST', `${key}/messages`, { role: 'assistant', timestamp: 10 + i, ...c.answer });
    }
    // One still running, so the page is seen to show motion where there is some.
    const running = (await services.db('POST', `${key}/messages`, {
      role: 'user', status: 'processing', text: 'still running', timestamp: 30, claimedBy: claimed, progress: leftover,
    })).name;
    // The running prompt, and below it its answer forming.
    const total = ids.length + cases.filter((c) => c.answer).length + 2;

    for (const round of ['opened', 'reloaded']) {
      if (round === 'opened') await openConversation(key);
      else await driver.navigate().refresh();
      await waitFor(`every message (${round})`, async () => (await $$('.message')).length === total);
      for (const [i, c] of cases.entries()) assert.deepEqual(await promptState(ids[i]), c.shown, `${c.name} (${round})`);
      const live = await promptState(running);
      assert.equal(live.spinner, 1, `the running prompt (${round})`);
      assert.ok(live.animated > 0, `the running prompt's spinner turns (${round})`);
      assert.equal(live.progress, 2);
    }
  });

  test('hostile texts from the database render inert', async () => {
    const hostile = [
      '<img src=x onerror="window.__owned = 1">',
      '<script>window.__owned = 2</script>',
      '[tap me](javascript:window.__owned=3) and <a href="javascript:window.__owned=4">me</a>',
      '<iframe src="javascript:parent.__owned=5"></iframe><svg onload="window.__owned=6"></svg>',
      '![x](http://127.0.0.1:1/pixel.png) <style>body{display:none}</style> <b style="color:red" onclick="x()">b</b>',
    ];
    const huge = `\`\`\`\n${'0123456789abcdef'.repeat(65536)}\n\`\`\``; // a 1 MiB code block
    const key = (await services.db('POST', '', { createdAt: 2 })).name;
    await services.db('POST', `${key}/messages`, { role: 'user', status: 'done', text: hostile[0], timestamp: 3 });
    for (const [i, text] of [...hostile, huge].entries()) {
      await services.db('POST', `${key}/messages`, { role: 'assistant', status: 'done', text, timestamp: 4 + i });
    }
    await openConversation(key);
    await waitFor('every message', async () => (await $$('.message')).length === hostile.length + 2, 60_000);
    // Shown as plain text first: what is checked is the Markdown that replaces it.
    await waitFor('the Markdown pass', async () => (await $$('.markdown.interim')).length === 0, 60_000);

    const found = await js(`
      const box = document.querySelector('ol.messages');
      return {
        owned: window.__owned ?? null,
        active: box.querySelectorAll('img, script, iframe, svg, style, [onerror], [onload], [onclick], [style]').length,
        jsLinks: [...box.querySelectorAll('a[href]')].filter((a) => !/^(https?:|mailto:)/.test(a.getAttribute('href'))).length,
        prompt: box.querySelector('.message.user .prompt-text').textContent,
        visible: getComputedStyle(document.body).display,
      };`);
    assert.deepEqual(found, { owned: null, active: 0, jsLinks: 0, prompt: hostile[0], visible: 'flex' });
    // The huge block is there in full, and the page still answers.
    const length = await js("return document.querySelector('.message.assistant:last-child pre').textContent.length");
    assert.ok(length >= 1024 * 1024, `the 1 MiB block is shown (${length})`);
    await $('textarea[name=prompt]').sendKeys('still typing');
    assert.equal(await $('textarea[name=prompt]').getAttribute('value'), 'still typing');
    assert.equal(await js('return window.__owned ?? null'), null);
  });

  test('a cut connection shows offline, and the copy catches up when it comes back', async () => {
    await openConversation(conversation);
    await waitFor('live', async () => (await textOf('.live-state')) === 'Online');
    await services.stopStandin();
    await waitFor('the reconnecting state', async () => /Reconnecting|Offline/.test(await textOf('.live-state')), 60_000);
    await screenshot(driver, 'reconnecting-phone-light');
    await services.restartStandin();
    // Written while the page had no connection of its own yet: the resync brings it.
    await services.db('POST', `${conversation}/messages`, { role: 'assistant', status: 'done', text: 'written **meanwhile**', timestamp: Date.now() });
    await waitFor('live again', async () => (await textOf('.live-state')) === 'Online', 90_000);
    await waitFor('the message written meanwhile', async () => (await textOf('.message.assistant:last-child strong')) === 'meanwhile', 30_000);
  });

  test('the ID token is renewed mid-session with no visible break, and a write refused as expired goes again once', async () => {
    // The sign-in service says each token lasts 312 s, so the app renews it after 12 s (five
    // minutes ahead); the stand-in refuses any token older than 20 s, so a missed renewal would
    // end the stream (auth_revoked) and show as "Reconnecting…".
    const { identifier } = await driver.sendAndGetDevToolsCommand('Page.addScriptToEvaluateOnNewDocument', { source: `
      window.__tokens = [];
      const realFetch = window.fetch;
      window.fetch = async (...args) => {
        const reply = await realFetch(...args);
        const url = String((args[0] && args[0].url) || args[0]);
        if (!reply.ok || !/securetoken|accounts:signIn/.test(url)) return reply;
        const body = await reply.clone().json();
        if ('expires_in' in body) body.expires_in = '312';
        if ('expiresIn' in body) body.expiresIn = '312';
        window.__tokens.push(body.id_token || body.idToken);
        return new Response(JSON.stringify(body), { status: reply.status, headers: reply.headers });
      };` });
    try {
      await services.knob('DELETE', 'requests');
      await services.knob('PUT', 'token_lifetime', { seconds: 20 });
      await driver.get('about:blank'); // a new document, so the script above runs in it
      await openConversation(conversation);
      await waitFor('live', async () => (await textOf('.live-state')) === 'Online');
      await js(`
        const seen = window.__seen = { states: ['Online'], signIn: false, removed: 0 };
        new MutationObserver((records) => {
          const pill = document.querySelector('.live-state');
          const state = !pill ? 'none' : pill.hidden ? 'hidden' : pill.textContent;
          if (!seen.states.includes(state)) seen.states.push(state);
          if (document.querySelector('input[name=email]')) seen.signIn = true;
          for (const r of records) for (const n of r.removedNodes) if (n.nodeType === 1 && n.matches('li.message')) seen.removed += 1;
        }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`);
      const shown = (await $$('.message')).length;

      // Two renewals: the first token is past the stand-in's limit by then, so the stream that
      // still runs can only be on a renewed one.
      await waitFor('two renewals', async () => (await js('return window.__tokens.length')) >= 3, 60_000, 250);
      const tokens = await js('return window.__tokens');
      assert.equal(new Set(tokens).size, tokens.length, 'each renewal brings a new token');
      // The page's requests by their origin: the relay signs in as the same user, and a token it
      // renews in the same second as the page is the very same token.
      const page = new URL(services.appUrl).origin;
      let requests = [];
      const streamed = (token) => requests.some((r) => r.kind === 'stream' && r.query.auth === token && r.status === 200);
      await waitFor('a stream opened with each token', async () => {
        requests = (await services.knob('GET', 'requests')).filter((r) => r.origin === page);
        return tokens.every(streamed);
      }, 10_000, 250);
      const refused = requests.filter((r) => r.status === 401);
      assert.deepEqual(refused.map((r) => `${r.kind} ${r.path}`), [], 'no request of the app refused');
      const seen = await js('return window.__seen');
      assert.deepEqual(seen, { states: ['Online'], signIn: false, removed: 0 }, 'no break on screen');
      assert.equal((await $$('.message')).length, shown);

      // The relay's own tokens are older than the limit too: lift it before asking for an answer.
      await services.knob('DELETE', 'token_lifetime');
      // A write refused as expired goes again once on a renewed token: one prompt, not two.
      // The prompt is written at the key the page made for it.
      await services.knob('POST', 'faults', {
        path: `/sessions/${services.user.uid}/${conversation}/messages/*`, method: 'PUT', status: 401, body: '{"error":"Auth token is expired"}',
      });
      const renewals = tokens.length;
      const answers = (await $$('.message.assistant')).length;
      await type('textarea[name=prompt]', 'after the renewal');
      await $('button.send').click();
      await waitFor('the answer after the renewal', async () =>
        (await $$('.message.assistant')).length === answers + 1 && (await textOf('.message.assistant:last-child strong')) === 'after the renewal', 60_000);
      assert.deepEqual(await services.knob('GET', 'faults'), [], 'the refusal was met');
      assert.ok((await js('return window.__tokens.length')) > renewals, 'the refused write renewed the token');
      assert.equal((await messagesIn(conversation)).filter((m) => m.text === 'after the renewal').length, 1);
      assert.deepEqual((await js('return window.__seen')).states, ['Online']);
      assert.equal((await js('return window.__seen')).signIn, false);
    } finally {
      await services.knob('DELETE', 'token_lifetime').catch(() => {});
      await driver.sendDevToolsCommand('Page.removeScriptToEvaluateOnNewDocument', { identifier });
    }
  });

  test('with several computers, a new conversation goes to the one chosen', async () => {
    await services.db('PUT', '_computers/desk-2', { status: 'idle', hostname: 'desk-two', version: '1.2.3', lastSeen: { '.sv': 'timestamp' } });
    const ours = await waitFor('this computer\'s own record', async () =>
      Object.keys((await services.db('GET', '_computers')) || {}).find((id) => id !== 'desk-2'));
    const host = (await services.db('GET', `_computers/${ours}`)).hostname;
    const keys = {};
    for (const [computer, hostname] of [['desk-2', 'desk-two'], [ours, host]]) {
      await driver.get(`${services.appUrl}#/new`);
      await waitFor('the computer picker', async () => (await $('.picker').isDisplayed()) && (await $$('select[name=computer] option')).length === 2);
      await $(`select[name=computer] option[value="${computer}"]`).click();
      await type('textarea[name=prompt]', `for ${hostname}`);
      await $('button.send').click();
      const key = await waitFor('the new conversation', async () => {
        const m = /^#\/c\/(.+)$/.exec(await js('return location.hash'));
        return m && decodeURIComponent(m[1]);
      });
      keys[computer] = key;
      const written = await services.db('GET', key);
      assert.equal(written.computer, computer, `the conversation names ${hostname}`);
      // The relay may already have answered; the prompt is the first message.
      assert.equal(Object.values(written.messages)[0].text, `for ${hostname}`);
      await waitFor(`"${hostname}" named on the page`, async () => (await textOf('.where')).includes(hostname));
      assert.equal(await $('.picker').isDisplayed(), false, 'no picker once the conversation exists');
    }
    // This computer answers its own conversation and leaves the other's prompt to desk-2.
    await waitFor('this computer\'s answer', async () =>
      Object.values((await services.db('GET', `${keys[ours]}/messages`)) || {}).some((m) => m.role === 'assistant'));
    const theirs = Object.values(await services.db('GET', `${keys['desk-2']}/messages`));
    assert.deepEqual(theirs.map((m) => [m.role, m.status, m.claimedBy]), [['user', 'pending', undefined]]);
    await services.db('DELETE', '_computers/desk-2');
  });

  test('a long conversation opens at its newest message, and every answer ends up as Markdown', async () => {
    const count = 120;
    const messages = {};
    for (let i = 0; i < count; i += 1) {
      messages[`m-${String(i).padStart(4, '0')}`] = i % 2
        ? { role: 'assistant', status: 'done', text: `## Answer ${i}\n\n**bold ${i}**\n\n\`\`\`\ncode ${i}\n\`\`\``, timestamp: 1000 + i }
        : { role: 'user', status: 'done', text: `question ${i}`, timestamp: 1000 + i };
    }
    const key = (await services.db('POST', '', { createdAt: 5, messages })).name;
    await openConversation(key);
    await waitFor('every message, none left as plain text', async () => js(`
      return document.querySelectorAll('.message').length === ${count} && !document.querySelector('.markdown.interim')`), 60_000);
    const found = await js(`
      const answers = [...document.querySelectorAll('.message.assistant')];
      const last = document.querySelector('.message:last-child').getBoundingClientRect();
      return {
        order: [...document.querySelectorAll('.message')].map((m) => m.getAttribute('data-message')),
        bold: answers.map((a) => a.querySelector('.markdown strong') && a.querySelector('.markdown strong').textContent),
        copyButtons: document.querySelectorAll('.message.assistant .code-frame button.copy').length,
        newestInView: last.top < innerHeight && last.bottom > 0,
      };`);
    assert.deepEqual(found.order, Object.keys(messages));
    assert.deepEqual(found.bold, Object.keys(messages).map((k, i) => `bold ${i}`).filter((t, i) => i % 2));
    assert.equal(found.copyButtons, count / 2);
    assert.ok(found.newestInView, 'scrolled to the newest message');
  });

  test('the service worker keeps every file of the build, and the Markdown worker loads from it offline', async () => {
    const built = readdirSync(join(WEBAPP_DIR, 'dist')).filter((f) => /\.(js|css|html)$/.test(f) && f !== 'sw.js').sort();
    assert.ok(built.includes('markdown-worker.js'), `the worker among ${built}`);
    // The page parses no HTML, so no sanitizer is built or fetched.
    const sanitizers = built.filter((f) => /^sanitize-/.test(f) || /dompurify/i.test(readFileSync(join(WEBAPP_DIR, 'dist', f), 'utf8')));
    assert.deepEqual(sanitizers, []);
    await driver.get(services.appUrl);
    const kept = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      navigator.serviceWorker.ready
        .then(() => caches.keys())
        .then((names) => caches.open(names.find((n) => n.startsWith('farwick-shell-'))))
        .then((cache) => cache.keys())
        .then((requests) => done(requests.map((r) => new URL(r.url).pathname.slice(1)).filter(Boolean).sort()), (e) => done(String(e)));`);
    assert.deepEqual(kept.filter((f) => built.includes(f)), built);

    // With no network the page and the worker come from the cache, under the page's policy; the
    // tree it posts is built by the page's own builder (its source, run in the page).
    await waitFor('the page controlled by the worker', () => js('return Boolean(navigator.serviceWorker.controller)'));
    await driver.sendDevToolsCommand('Network.enable', {});
    await driver.sendDevToolsCommand('Network.emulateNetworkConditions', { offline: true, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    try {
      await driver.navigate().refresh();
      await waitFor('the app shell offline', async () => (await $$('header.top .brand')).length === 1);
      const builder = readFileSync(join(WEBAPP_DIR, 'src', 'markdown_dom.js'), 'utf8').replace(/^export /gm, '');
      const got = await driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        ${builder}
        const worker = new Worker('markdown-worker.js');
        worker.onerror = () => done('the worker did not start');
        worker.onmessage = (e) => {
          const box = document.createElement('div');
          box.append(markdownNodes(e.data.tree));
          done({ tree: e.data.tree, html: box.innerHTML });
        };
        worker.postMessage({ id: 1, text: '**kept** <img src=x onerror=alert(1)>' });`);
      assert.deepEqual(got, {
        tree: [['p', {}, ['strong', {}, 'kept'], ' ', '<img src=x onerror=alert(1)>']],
        html: '<p><strong>kept</strong> &lt;img src=x onerror=alert(1)&gt;</p>',
      });
    } finally {
      await driver.sendDevToolsCommand('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    }
  });

  test('Markdown answers become exactly the allowed elements', async () => {
    const copy = '<button type="button" class="copy" aria-label="Copy code">Copy</button>';
    const cases = [
      {
        name: 'character references, one decoded by the page, none twice',
        text: '# Tom &amp; Jerry &copy; &#169; &#xA9; &clubs;\n\n&amp;clubs; and &zzz; and a \\&amp;',
        html: '<h1>Tom &amp; Jerry © © © ♣</h1><p>&amp;clubs; and &amp;zzz; and a &amp;amp;</p>',
      },
      {
        name: 'a table with alignment',
        text: '| a | b | c |\n|:--|:-:|--:|\n| 1 | **2** | 3 |',
        html: '<div class="table-scroll" tabindex="0"><table><thead><tr><th align="left">a</th><th align="center">b</th><th align="right">c</th></tr></thead>' +
          '<tbody><tr><td align="left">1</td><td align="center"><strong>2</strong></td><td align="right">3</td></tr></tbody></table></div>',
      },
      {
        name: 'a task list',
        text: '- [ ] todo\n- [x] done',
        html: '<ul><li><input type="checkbox" disabled=""> todo</li><li><input type="checkbox" disabled="" checked=""> done</li></ul>',
      },
      {
        name: 'a nested list, numbered from 3',
        text: '3. three\n   - inner *em*\n4. four',
        html: '<ol start="3"><li>three<ul><li>inner <em>em</em></li></ul></li><li>four</li></ol>',
      },
      {
        name: 'code with a language and with a hostile one',
        text: '```js\nif (a < b) {}\n```\n\n```"><img onerror=x>\nplain\n```',
        html: `<div class="code-frame">${copy}<pre tabindex="0"><code class="language-js">if (a &lt; b) {}\n</code></pre></div>` +
          `<div class="code-frame">${copy}<pre tabindex="0"><code>plain\n</code></pre></div>`,
      },
      {
        name: 'links: with a title, to javascript:, an address',
        text: '[docs](https://example.com/a?b=1&amp;c=2 "The &quot;docs&quot;") [tap](javascript:alert(1)) <me@example.com> ~~old~~ `a<b`',
        html: '<p><a href="https://example.com/a?b=1&amp;c=2" title="The &quot;docs&quot;" target="_blank" rel="noopener noreferrer nofollow">docs</a> tap ' +
          '<a href="mailto:me@example.com" target="_blank" rel="noopener noreferrer nofollow">me@example.com</a> <del>old</del> <code>a&lt;b</code></p>',
      },
      {
        name: 'raw HTML and an image, as text',
        text: 'line <b onclick="x()">raw</b>  \nnext ![a *cat*](http://127.0.0.1:1/cat.png)\n\n<div>\nblock\n</div>\n\n> quoted\n\n---',
        html: '<p>line &lt;b onclick="x()"&gt;raw&lt;/b&gt;<br>next a *cat*</p>&lt;div&gt;\nblock\n&lt;/div&gt;<blockquote><p>quoted</p></blockquote><hr>',
      },
      {
        name: 'nesting past any a person writes keeps its text',
        text: `${'>'.repeat(120)} deep`,
        html: `${'<blockquote>'.repeat(100)}deep${'</blockquote>'.repeat(100)}`,
      },
    ];
    const key = (await services.db('POST', '', { createdAt: 6 })).name;
    for (const [i, c] of cases.entries()) {
      await services.db('POST', `${key}/messages`, { role: 'assistant', status: 'done', text: c.text, timestamp: 10 + i });
    }
    await openConversation(key);
    await waitFor('every answer as Markdown', async () => js(`
      return document.querySelectorAll('.message.assistant .markdown').length === ${cases.length} && !document.querySelector('.markdown.interim')`), 60_000);
    const shown = await js("return [...document.querySelectorAll('.message.assistant .markdown')].map((m) => m.innerHTML)");
    for (const [i, c] of cases.entries()) assert.equal(shown[i], c.html, c.name);
  });

  test("the computer's sessions: the list, a session's history, continuing it on the phone or at the computer", async () => {
    // A session made at the desk by the CLI (double) writing the CLI's own transcripts.
    const said = execFileSync('python3', [join(WEBAPP_DIR, '..', 'tests', 'support', 'claude_double.py'), '-p', '-n', 'Desk work',
      '--output-format', 'json', '--', 'Tidy the build scripts'], {
      cwd: services.workspace, encoding: 'utf8', timeout: 60_000,
      env: { ...process.env, CLAUDE_CONFIG_DIR: services.cliConfig, CLAUDE_DOUBLE_TRANSCRIPT: '1', CLAUDE_DOUBLE_STEPS: '2' },
    });
    const id = JSON.parse(said).session_id;
    await driver.get(`${services.appUrl}#/`);
    await waitFor('the link to the sessions', async () => (await $$('a.sessions-link')).length === 1);
    await $('a.sessions-link').click();
    const entry = `.session-entry[data-session="${id}"]`;
    await waitFor('the desk session listed', async () => (await $$(entry)).length === 1, 60_000);
    assert.match(await textOf(`${entry} .title`), /^Desk work$/);
    assert.match(await textOf(`${entry} .meta`), /workspace · 1 prompts/);
    assert.equal((await $$(`${entry} .badge`)).length, 0, 'not in use');
    await expectAccessible('sessions');

    await $(entry).click();
    await waitFor('its history', async () => (await $$('.history .turn')).length >= 4, 60_000);
    const turns = await js("return [...document.querySelectorAll('.history .turn')].map((t) => [t.className, t.textContent])");
    assert.deepEqual(turns.slice(0, 3), [
      ['turn prompt from-computer', 'Tidy the build scripts'],
      ['turn tool from-computer', 'Ran: npm test'],
      ['turn tool from-computer', 'Edited: src/app.ts'],
    ]);
    assert.equal((await $$('.session .warning')).length, 0);
    await js("[...document.querySelectorAll('.session button')].find((b) => b.textContent === 'Continue at the computer').click()");
    await waitFor('the command to type there', async () => (await textOf('.at-computer code')) === `claude --resume ${id}`);
    assert.match(await textOf('.at-computer p'), /in project workspace/);
    await expectAccessible('a session');
    await js("[...document.querySelectorAll('.session button')].find((b) => b.textContent === 'Continue on the phone').click()");
    await waitFor('the new conversation', async () => /^#\/c\//.test(await js('return location.hash')));
    const key = decodeURIComponent((await js('return location.hash')).slice(4));
    assert.equal(await services.db('GET', `${key}/session`), id);
    // The conversation opens with the session's turns from the desk, marked as such.
    const deskTurns = async () => js("return [...document.querySelectorAll('.desk-history .turn.from-computer')].map((t) => t.textContent)");
    await waitFor('the history in the conversation', async () => (await deskTurns()).length >= 4, 60_000);
    const before = await deskTurns();
    assert.deepEqual(before.slice(0, 3), ['Tidy the build scripts', 'Ran: npm test', 'Edited: src/app.ts']);
    await expectAccessible('a conversation with history from the computer');
    // A prompt here continues that very session; opened again, the history is still only the desk's
    // turns, and the prompt and its answer are the conversation's own messages.
    await type('textarea[name=prompt]', 'desk: and now from the phone');
    await $('button.send').click();
    await waitFor('the answer', async () =>
      (await messagesIn(key)).some((m) => m.role === 'assistant' && m.status === 'done'), 60_000);
    const transcript = readFileSync(join(services.cliConfig, 'projects', services.workspace.replace(/[^A-Za-z0-9]/g, '-'), `${id}.jsonl`), 'utf8');
    assert.ok(transcript.includes('and now from the phone'), 'appended to the desk\'s session');
    await driver.navigate().refresh();
    await waitFor('the history again', async () => (await deskTurns()).length === before.length, 60_000);
    assert.deepEqual(await deskTurns(), before);
    await waitFor('the answer among the messages', async () => (await $$('.message.assistant:not(.live) .markdown')).length === 1, 60_000);
    assert.equal(await services.db('GET', '_sessionRequests'), null, 'every question removed once answered');

  });

  test('a desk session open in a terminal: the phone says so first, the prompt continues a fork named after it, and the conversation stays on the fork', async () => {
    const said = execFileSync('python3', [join(WEBAPP_DIR, '..', 'tests', 'support', 'claude_double.py'), '-p', '-n', 'Busy desk',
      '--output-format', 'json', '--', 'Port the deploy script'], {
      cwd: services.workspace, encoding: 'utf8', timeout: 60_000,
      env: { ...process.env, CLAUDE_CONFIG_DIR: services.cliConfig, CLAUDE_DOUBLE_TRANSCRIPT: '1' },
    });
    const id = JSON.parse(said).session_id;
    const loggedRuns = () => (existsSync(services.deskRuns) ? readFileSync(services.deskRuns, 'utf8').trim().split('\n').filter(Boolean) : []);
    const runsBefore = loggedRuns().length;
    const store = join(services.cliConfig, 'projects', services.workspace.replace(/[^A-Za-z0-9]/g, '-'));
    const transcript = (session) => readFileSync(join(store, `${session}.jsonl`), 'utf8');
    const titleOf = (session) => transcript(session).split('\n').filter((l) => l.includes('"custom-title"'))
      .map((l) => JSON.parse(l).customTitle).pop();
    // `claude --resume <id>` in the project's folder, started by a shell as in a terminal.
    const program = join(services.dir, 'terminal', 'claude');
    mkdirSync(dirname(program), { recursive: true });
    writeFileSync(program, '#!/usr/bin/env python3\nimport time\ntime.sleep(600)\n', { mode: 0o755 });
    const terminal = spawn('/bin/sh', ['-c', `'${program}' --resume ${id}; true`], { cwd: services.workspace, detached: true, stdio: 'ignore' });
    const running = () => readdirSync('/proc').filter((p) => /^\d+$/.test(p)).some((p) => {
      try {
        return readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0').includes(program);
      } catch {
        return false; // gone meanwhile
      }
    });
    try {
      await waitFor("the terminal's claude to run", running);
      await driver.get(`${services.appUrl}#/`);
      await waitFor('the link to the sessions', async () => (await $$('a.sessions-link')).length === 1);
      await $('a.sessions-link').click();
      const entry = `.session-entry[data-session="${id}"]`;
      await waitFor('the busy session listed', async () => (await $$(entry)).length === 1, 60_000);
      assert.equal(await textOf(`${entry} .badge`), 'in use');
      await $(entry).click();
      await waitFor('the warning', async () => (await $$('.session .warning')).length === 1, 60_000);
      assert.equal(await textOf('.session .warning'),
        'This session is open in a terminal on the computer. Your first prompt continues a copy of it, named "Busy desk (phone)".');
      await expectAccessible('a session in use');
      await js("[...document.querySelectorAll('.session button')].find((b) => b.textContent === 'Continue on the phone').click()");
      await waitFor('the new conversation', async () => /^#\/c\//.test(await js('return location.hash')));
      const key = decodeURIComponent((await js('return location.hash')).slice(4));

      await waitFor('the prompt box', async () => (await $$('textarea[name=prompt]')).length === 1);
      await type('textarea[name=prompt]', 'desk: while you type');
      await $('button.send').click();
      await waitFor('the first answer', async () =>
        (await messagesIn(key)).filter((m) => m.role === 'assistant' && m.status === 'done').length === 1, 60_000);
      await type('textarea[name=prompt]', 'desk: and after');
      await $('button.send').click();
      await waitFor('the second answer', async () =>
        (await messagesIn(key)).filter((m) => m.role === 'assistant' && m.status === 'done').length === 2, 60_000);
      const answers = (await messagesIn(key)).filter((m) => m.role === 'assistant').map((m) => m.text);
      assert.deepEqual(answers, ['Answer to: desk: while you type (earlier prompts in this session: 1)',
        'Answer to: desk: and after (earlier prompts in this session: 2)']);

      const runs = loggedRuns().slice(runsBefore).map((l) => JSON.parse(l));
      const after = (argv, name) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : undefined);
      assert.equal(runs.length, 2);
      assert.equal(after(runs[0].argv, '--resume'), id);
      assert.ok(runs[0].argv.includes('--fork-session'), 'the first prompt forks');
      const fork = after(runs[1].argv, '--resume');
      assert.ok(fork && fork !== id, 'the second prompt resumes the fork');
      assert.ok(!runs[1].argv.includes('--fork-session'));
      for (const run of runs) assert.ok(!run.argv.includes('-n'), 'no name on the command line');
      assert.equal(titleOf(fork), 'Busy desk (phone)');
      assert.ok(transcript(fork).includes('and after'));
      assert.equal(titleOf(id), 'Busy desk');
      assert.ok(!transcript(id).includes('while you type'), 'the terminal\'s file is left to the terminal');

      // "Continue at the computer" in the conversation itself: the fork it follows, in its project.
      const atComputer = async () => {
        await waitFor('the button', async () => (await $$('.conversation-head .at-computer-button')).length === 1 &&
          !(await js("return document.querySelector('.at-computer-part').hidden")));
        await js("document.querySelector('.conversation-head .at-computer-button').click()");
        await waitFor('the command', async () => (await $$('.conversation-head .at-computer code')).length === 1, 60_000);
        return [await textOf('.conversation-head .at-computer code'), await textOf('.conversation-head .at-computer p')];
      };
      assert.deepEqual(await atComputer(), [`claude --resume ${fork}`, 'At the computer, in project workspace:']);
      await expectAccessible('a conversation with the command for the computer');
      // A conversation started on the phone: its own session, named after its first prompt.
      await driver.get(`${services.appUrl}#/new`);
      await waitFor('the prompt box', async () => (await $$('textarea[name=prompt]')).length === 1);
      await type('textarea[name=prompt]', 'desk: Started on the phone\nwith a second line');
      await $('button.send').click();
      await waitFor('its answer', async () => (await $$('.message.assistant:not(.live) .markdown')).length === 1, 60_000);
      const [command] = await atComputer();
      const own = /^claude --resume ([0-9a-f-]{36})$/.exec(command);
      assert.ok(own, command);
      assert.equal(titleOf(own[1]), 'desk: Started on the phone');
      // One whose runs kept no session on the computer (the plain stand-in for the CLI keeps none).
      await openConversation(conversation);
      await js("document.querySelector('.conversation-head .at-computer-button').click()");
      await waitFor('no session yet', async () => (await textOf('.conversation-head .at-computer-answer')) ===
        'The computer lists no session of this conversation yet: it has one once a prompt of it has run there.', 60_000);
    } finally {
      process.kill(-terminal.pid, 'SIGKILL');
    }
  });

  test('a long session from the desk: its conversation opens with the last 30 prompts, and "Earlier" adds the 30 before, each turn once', async () => {
    const said = execFileSync('python3', [join(WEBAPP_DIR, '..', 'tests', 'support', 'claude_double.py'), '-p',
      '--output-format', 'json', '--', 'Read the long log'], {
      cwd: services.workspace, encoding: 'utf8', timeout: 60_000,
      env: { ...process.env, CLAUDE_CONFIG_DIR: services.cliConfig, CLAUDE_DOUBLE_TRANSCRIPT: '1', CLAUDE_DOUBLE_HISTORY_LINES: '600' },
    });
    const id = JSON.parse(said).session_id;
    await driver.get(`${services.appUrl}#/`);
    await waitFor('the link to the sessions', async () => (await $$('a.sessions-link')).length === 1);
    await $('a.sessions-link').click();
    const entry = `.session-entry[data-session="${id}"]`;
    await waitFor('the long session listed', async () => (await $$(entry)).length === 1, 60_000);
    await $(entry).click();
    await waitFor('its history', async () => (await $$('.session .history .turn')).length > 0, 60_000);
    await js("[...document.querySelectorAll('.session button')].find((b) => b.textContent === 'Continue on the phone').click()");
    await waitFor('the new conversation', async () => /^#\/c\//.test(await js('return location.hash')));
    const prompts = () => js("return [...document.querySelectorAll('.desk-history .turn.prompt')].map((t) => t.textContent)");
    await waitFor('the last 30 prompts', async () => (await prompts()).length === 30, 60_000);
    const last = await prompts();
    assert.equal(last[29], 'Read the long log');
    assert.equal(last[0], 'Earlier prompt 47\nwith a second line');
    await js("document.querySelector('.desk-history button.earlier').click()");
    await waitFor('30 more', async () => (await prompts()).length === 60, 60_000);
    const both = await prompts();
    assert.deepEqual(both.slice(30), last, 'the newer ones stay below');
    assert.equal(new Set(both).size, 60, 'each turn once');
    assert.deepEqual(both.slice(0, 30).map((t) => Number(/^Earlier prompt (\d+)/.exec(t)[1])),
      Array.from({ length: 30 }, (_, i) => 17 + i), 'the 30 before, in order');
    assert.equal(await services.db('GET', '_sessionRequests'), null, 'every question removed once answered');
  });

  // End-to-end encryption: the account's key is made here, as the first device that turned it on
  // would; the relay of these tests holds no key, so the conversations below name a computer of
  // their own, played by the test.
  let account;
  const UNREADABLE = '(cannot be read on this device: pair it again)';
  const uid = () => services.user.uid;
  const keptKeys = () => driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const open = indexedDB.open('farwick-e2e', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('keys');
    open.onerror = () => done('cannot open: ' + open.error);
    open.onsuccess = () => {
      const get = open.result.transaction('keys').objectStore('keys').get('account');
      get.onsuccess = () => {
        const r = get.result;
        open.result.close();
        done(r ? { fields: Object.keys(r).sort(), uid: r.uid, keyId: r.keyId, extractable: r.textKey.extractable,
          type: r.textKey.type, usages: [...r.textKey.usages].sort() } : null);
      };
    };`);
  const pairingScreen = async () => (await $$('input[name=pairingCode]')).length === 1;
  const typeCode = async (code) => {
    await type('input[name=pairingCode]', code);
    await $('main form button[type=submit]').click();
  };
  const offerAt = (offer) => services.db('GET', `_pairing/${offer.offerId}`);

  test('an encrypted account shows the pairing screen first; wrong, expired and foreign codes change nothing; a code pairs', async () => {
    account = await makeAccountKey();
    await services.db('PUT', '_encryption', { keyId: account.keyId, since: { '.sv': 'timestamp' } });
    await driver.get(services.appUrl);
    await waitFor('the pairing screen', pairingScreen);
    assert.equal((await $$('a[href="#/new"], .conversations, .computers')).length, 0, 'nothing of the branch before pairing');
    await expectAccessible('pairing');
    await screenshots('pairing');

    const soon = Date.now() + 10 * 60_000;
    const expired = await makePairingOffer(account, uid(), Date.now() - 1000);
    const foreign = await makePairingOffer(await makeAccountKey(), uid(), soon); // a key the account does not use
    const unknown = await makePairingOffer(account, uid(), soon); // never written
    await services.placeRecord(`_pairing/${expired.offerId}`, expired.record); // the rules refuse an expired offer
    await services.db('PUT', `_pairing/${foreign.offerId}`, foreign.record);
    const refused = [
      ['not a code', 'hello', /That code has 5 letters and digits; a pairing code has 26/],
      // The right length with a letter no code has: said to be a typo, not a length.
      ['a typo', `U${unknown.code.replaceAll('-', '').slice(1)}`, /That code has a typo: “U” is never in a pairing code/],
      ['a wrong code', unknown.code, /No device offers a key with this code: it is wrong, or it was used already/],
      ['an expired code', expired.code, /This pairing code has expired/],
      ['a code of another key', foreign.code, /the account now uses key/],
    ];
    for (const [name, code, said] of refused) {
      await typeCode(code);
      await waitFor(`${name} refused`, async () => said.test(await textOf('main .error')), 30_000);
      assert.equal(await pairingScreen(), true, name);
      assert.equal(await keptKeys(), null, `${name}: no key kept`);
    }
    assert.deepEqual(await offerAt(expired), expired.record, 'the expired offer is left to its device');
    assert.deepEqual(await offerAt(foreign), foreign.record);

    // Typed without its dashes and in small letters.
    const good = await makePairingOffer(account, uid(), soon);
    await services.db('PUT', `_pairing/${good.offerId}`, good.record);
    await typeCode(good.code.replaceAll('-', '').toLowerCase());
    await waitFor('paired', async () => (await textOf('.paired')) === `Paired (key ${account.fingerprint})`, 30_000);
    // Acknowledged with the mark only the code makes; the offering device (played by nobody here)
    // would remove it.
    assert.deepEqual(await offerAt(good), { ...good.record, taken: good.takenMark }, 'the offer is taken');
    assert.deepEqual(await keptKeys(), {
      fields: ['keyId', 'textKey', 'uid'], uid: uid(), keyId: account.keyId, extractable: false, type: 'secret', usages: ['decrypt', 'encrypt'],
    });
    await $('button.continue').click();
    await waitFor('the app proper', async () => (await $$('a[href="#/new"]')).length === 1);
    await services.db('DELETE', `_pairing/${expired.offerId}`);
    await services.db('DELETE', `_pairing/${foreign.offerId}`);

    // The used code again, from a link: refused, and the device keeps its key.
    await driver.get(`${services.appUrl}#pair=${good.code}`);
    await waitFor('a used code refused', async () => /it was used already/.test(await textOf('main .error')), 30_000);
    assert.equal(await js('return location.hash'), '');
    assert.equal((await keptKeys()).keyId, account.keyId);
  });

  test('a #pair= link carrying the services pairs once signed in, and leaves the address bar', async () => {
    await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      const r = indexedDB.deleteDatabase('farwick-e2e'); r.onsuccess = r.onerror = r.onblocked = () => done();`);
    await js('localStorage.clear()');
    const offer = await makePairingOffer(account, uid(), Date.now() + 10 * 60_000);
    await services.db('PUT', `_pairing/${offer.offerId}`, offer.record);
    const params = new URLSearchParams({ apiKey: 'fake-api-key', databaseURL: services.dbUrl, authEmulatorHost: services.authHost });
    await driver.get('about:blank'); // a fresh start of the app, not a change of its address
    await driver.get(`${services.appUrl}#pair=${offer.code}&${params}`);
    await waitFor('the sign-in form', async () => (await $$('input[name=email]')).length === 1);
    assert.equal(await js('return location.hash'), '', 'the code left the address bar');
    assert.match(await textOf('.pairing-note'), /pair this device with the code from the link/);
    const stored = await js('return JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage })');
    assert.ok(!stored.includes(offer.code.replaceAll('-', '').slice(0, 8)), 'the code is not kept');
    await type('input[name=email]', services.user.email);
    await type('input[name=password]', services.user.password);
    await $('form button[type=submit]').click();
    await waitFor('paired', async () => (await textOf('.paired')) === `Paired (key ${account.fingerprint})`, 30_000);
    assert.deepEqual(await offerAt(offer), { ...offer.record, taken: offer.takenMark });
    assert.equal((await keptKeys()).keyId, account.keyId);
    await $('button.continue').click();
    await waitFor('the app proper', async () => (await $$('a[href="#/new"]')).length === 1);
  });

  test('with the key, the prompt is sealed in the database, and the computer\'s sealed texts are shown opened', async () => {
    const seen = { '.sv': 'timestamp' };
    const sealName = (pid, name) => sealAt(account, uid(), '_computers', 'vault-1', `projects/${pid}/name`, name);
    await services.db('PUT', '_computers/vault-1', {
      status: 'idle', hostname: 'vault-one', version: '1.2.3', lastSeen: seen,
      projects: { pa: { name: await sealName('pa', 'Secret repo') }, pb: { name: await sealName('pb', 'Other repo') } },
    });
    await driver.get(`${services.appUrl}#/new`);
    await waitFor('the computer picker', async () => (await $$('select[name=computer] option[value="vault-1"]')).length === 1);
    await choose('computer', 'vault-1');
    await waitFor('the project names opened', async () =>
      (await js("return [...document.querySelectorAll('select[name=project] option')].map((o) => o.textContent).join('|')")) === 'Other repo|Secret repo');
    const plain = 'the launch plan for project Kestrel-4711';
    await type('textarea[name=prompt]', plain);
    await $('button.send').click();
    await waitFor('the conversation page', async () => (await js('return location.hash')).startsWith('#/c/'));
    const key = await js("return decodeURIComponent(location.hash.slice('#/c/'.length))");
    const [prompt] = await messagesIn(key);
    assert.match(prompt.id, /^[-0-9A-Za-z_]{20}$/, 'a push id made on the device');
    assert.ok(Math.abs(pushIdTime(prompt.id) - Date.now()) < 120_000, 'its time is now, as the database reads it');
    assert.ok(prompt.text.startsWith('e2e1.'));
    assert.equal(await openAt(account, uid(), key, prompt.id, 'text', prompt.text), plain);
    assert.deepEqual([prompt.role, prompt.status], ['user', 'pending']);
    await waitFor('the prompt shown opened', async () => (await textOf('.message.user .prompt-text')) === plain);
    assert.equal(await textOf('.conversation-title'), plain);

    // Played as the computer would: claimed, progress and a chunk, an approval request, sealed each at its place.
    const seal = (message, field, text) => sealAt(account, uid(), key, message, field, text);
    await services.db('PATCH', `${key}/messages/${prompt.id}`, {
      status: 'processing', claimedBy: { computer: 'vault-1', host: 'vault-one' },
      progress: {
        text: await seal(prompt.id, 'progress/text', 'Reading the plan'), step: await seal(prompt.id, 'progress/step', 'Running: cat plan.md'),
        updated: seen, chunks: { c000000: await seal(prompt.id, 'progress/chunks/c000000', 'First part of the answer, ') },
      },
      approvals: {
        r1: { tool: await seal(prompt.id, 'approvals/r1/tool', 'Bash'), details: await seal(prompt.id, 'approvals/r1/details', 'rm -rf build/kestrel'), requested: 1 },
        r2: { tool: await seal(prompt.id, 'approvals/r2/tool', 'Edit'), details: await seal(prompt.id, 'approvals/r2/details', 'plan.md: +1 line'), requested: 2 },
        r3: { tool: await seal(prompt.id, 'approvals/r3/tool', 'Bash'), details: await seal(prompt.id, 'approvals/r3/details', 'sleep 999'), requested: 3, decision: await seal(prompt.id, 'approvals/r3/decision', 'timeout') },
        // Rewritten by someone who can write the database: plain where sealed belongs, only ever denied.
        r4: { tool: 'Read', details: 'README.md', requested: 4 },
      },
    });
    await waitFor('the progress opened', async () => (await textOf('.progress .step')) === 'Running: cat plan.md' &&
      (await js("return document.querySelector('.message.assistant.live .so-far.live').textContent.trim()")) === 'First part of the answer,');
    await waitFor('the requests opened', async () => {
      assert.deepEqual(await approvalsShown(prompt.id), [
        { tool: 'Bash', details: 'rm -rf build/kestrel', decision: null, buttons: ['Allow', 'Deny'] },
        { tool: 'Edit', details: 'plan.md: +1 line', decision: null, buttons: ['Allow', 'Deny'] },
        { tool: 'Bash', details: 'sleep 999', decision: 'Denied: no answer in time (timeout)', buttons: [] },
        { tool: '(cannot be read on this device: pair it again)', details: '', decision: null, buttons: ['Deny'] },
      ]);
      return true;
    });
    // Four cards are taller than the phone's screen, under its header: the buttons are pressed as
    // the page's own clicks.
    await js("document.querySelector('li.approval[data-approval=\"r1\"] button.allow').click()");
    await type('li.approval[data-approval="r2"] input[name=reason]', 'keep the plan as it is');
    await js("document.querySelector('li.approval[data-approval=\"r2\"] button.deny').click()");
    const approvals = await waitFor('both decisions written', async () => {
      const a = await services.db('GET', `${key}/messages/${prompt.id}/approvals`);
      return a.r1.decision && a.r2.decision && a;
    });
    assert.equal(approvals.r4.decision, undefined, 'nothing decided on the person\'s behalf');
    const opened = async (id, f) => openAt(account, uid(), key, prompt.id, `approvals/${id}/${f}`, approvals[id][f]);
    assert.deepEqual([await opened('r1', 'decision'), await opened('r2', 'decision'), await opened('r2', 'message')],
      ['allow', 'deny', 'keep the plan as it is']);
    assert.equal(approvals.r1.message, undefined);

    // The answer, under a key made by the computer, and the prompt done.
    const answerId = e2e.pushId();
    await services.db('PUT', `${key}/messages/${answerId}`, {
      role: 'assistant', status: 'done', text: await seal(answerId, 'text', '## Plan\n\nLaunch at **dawn**.'), timestamp: seen,
    });
    await services.db('PATCH', `${key}/messages/${prompt.id}`, { status: 'done', progress: null });
    await waitFor('the sealed answer shown as Markdown', async () => (await textOf('.message.assistant .markdown strong')) === 'dawn', 30_000);
    await waitFor('what was decided', async () => (await approvalsShown(prompt.id)).map((a) => a.decision).join('|') ===
      'Allowed|Denied: keep the plan as it is|Denied: no answer in time (timeout)|Not decided: the run ended');

    // Nothing of the prompt, the answer, the progress, the requests or the names in the database in readable form.
    const tree = JSON.stringify(await services.knob('GET', 'data'));
    for (const secret of [plain, 'Kestrel', 'dawn', 'Reading the plan', 'cat plan.md', 'First part', 'rm -rf', 'plan.md: +1', 'keep the plan', 'Secret repo', 'Other repo']) {
      assert.ok(!tree.includes(secret), `"${secret}" is not in the database`);
    }
    await expectAccessible('encrypted conversation');
    await screenshot(driver, 'encrypted-phone-light');
  });

  test('what decides a run is sealed with the conversation and each prompt; gone, it is chosen again, and a vanished encryption record stops sending', async () => {
    const settingsAt = async (conversation, message, value) => JSON.parse(await openAt(account, uid(), conversation, message, 'settings', value));
    await services.db('PUT', '_computers/vault-1', { status: 'idle', hostname: 'vault-one', version: '1.2.3', lastSeen: { '.sv': 'timestamp' } });
    await services.db('DELETE', '_computers/vault-2').catch(() => {});
    await driver.get(`${services.appUrl}#/new`);
    await waitFor('the composer', async () => (await $$('textarea[name=prompt]')).length === 1);
    const pickVault = async () => {
      await waitFor('vault-1 offered', async () => (await $$('select[name=computer] option[value="vault-1"]')).length === 1);
      if (await $('select[name=computer]').isDisplayed()) await choose('computer', 'vault-1');
    };
    await pickVault();
    await js("const a = document.querySelector('input[name=ask]'); if (!a.checked) a.click();");
    await type('textarea[name=prompt]', 'first, with approvals');
    await $('button.send').click();
    await waitFor('the conversation page', async () => (await js('return location.hash')).startsWith('#/c/'));
    const key = await js("return decodeURIComponent(location.hash.slice('#/c/'.length))");
    const conversation = await services.db('GET', key);
    assert.ok(conversation.settings.startsWith('e2e1.'), 'sealed with the conversation');
    assert.deepEqual(await settingsAt(key, '', conversation.settings),
      { role: 'conversation', computer: 'vault-1', mode: 'ask', project: '', model: '', effort: '', session: '' });
    const [first] = await messagesIn(key);
    assert.deepEqual(await settingsAt(key, first.id, first.settings),
      { role: 'user', computer: 'vault-1', mode: 'ask', project: '', model: '', effort: '', session: '' });

    // Someone who can write the database deletes the sealed settings and turns the plain field to skip.
    await services.db('PATCH', key, { settings: null, permissions: 'skip' });
    await type('textarea[name=prompt]', 'second');
    await $('button.send').click();
    await waitFor('asked to choose again', async () => (await textOf('.composer .error')).includes('settings cannot be read on this device'));
    assert.equal((await messagesIn(key)).length, 1, 'nothing sent');
    assert.equal(await js("return document.querySelector('input[name=ask]').checked"), true, 'the strictest, offered again');
    await pickVault();
    await $('button.send').click();
    await waitFor('sent once chosen again', async () => (await messagesIn(key)).length === 2);
    const second = (await messagesIn(key))[1];
    assert.deepEqual(await settingsAt(key, second.id, second.settings),
      { role: 'user', computer: 'vault-1', mode: 'ask', project: '', model: '', effort: '', session: '' });
    assert.equal((await settingsAt(key, '', (await services.db('GET', `${key}/settings`)))).mode, 'ask');

    // The mode changed in the picker: the conversation's own settings are written anew with it
    // (beside the plain field older computers read), and the next prompt is sealed with it.
    await js("const s = document.querySelector('select[name=mode]'); s.value = 'plan'; s.dispatchEvent(new Event('change'));");
    await waitFor('the sealed settings changed', async () =>
      (await settingsAt(key, '', await services.db('GET', `${key}/settings`))).mode === 'plan');
    assert.deepEqual(await settingsAt(key, '', await services.db('GET', `${key}/settings`)),
      { role: 'conversation', computer: 'vault-1', mode: 'plan', project: '', model: '', effort: '', session: '' });
    assert.equal(await services.db('GET', `${key}/mode`), 'plan');

    // The account's encryption record deleted: this paired device says so and sends nothing until told.
    const record = await services.db('GET', '_encryption');
    await services.db('DELETE', '_encryption');
    try {
      await openConversation(key); // read afresh: the branch as loaded has no record
      await waitFor('both prompts shown', async () => (await $$('.message.user')).length === 2);
      await type('textarea[name=prompt]', 'third');
      await $('button.send').click();
      await waitFor('refused while the record is gone', async () =>
        (await textOf('.composer .error')).includes('no longer says it uses end-to-end encryption'));
      assert.equal((await messagesIn(key)).length, 2, 'nothing sent');
      await $('.composer .error button').click();
      await $('button.send').click();
      await waitFor('sent, sealed, once decided', async () => (await messagesIn(key)).length === 3);
      const third = (await messagesIn(key))[2];
      assert.ok(third.text.startsWith('e2e1.'));
      assert.equal(await openAt(account, uid(), key, third.id, 'text', third.text), 'third');
      assert.equal((await settingsAt(key, third.id, third.settings)).mode, 'plan', 'sent in the mode chosen');
    } finally {
      await services.db('PUT', '_encryption', record);
    }
    await services.db('DELETE', key);
  });

  test('texts that do not open here are shown as such, never sealed, never breaking the page', async () => {
    const key = (await services.db('POST', '', { createdAt: 7, computer: 'vault-1' })).name;
    const other = await makeAccountKey();
    const ids = [0, 1, 2, 3, 4].map((i) => e2e.pushId(Date.now() + i)); // in this order
    const movedFrom = await sealAt(account, uid(), key, ids[0], 'text', 'sealed for the first message');
    const records = [
      { role: 'user', status: 'done', text: await sealAt(account, uid(), key, ids[0], 'text', 'a readable prompt') },
      { role: 'assistant', status: 'done', text: movedFrom }, // moved from the message before
      { role: 'assistant', status: 'done', text: await sealAt(other, uid(), key, ids[2], 'text', 'under another key') },
      { role: 'assistant', status: 'error', text: 'e2e1.not-base64!' },
      { role: 'assistant', status: 'done', text: 'written before encryption was on' },
    ];
    for (const [i, r] of records.entries()) await services.db('PUT', `${key}/messages/${ids[i]}`, { ...r, timestamp: 10 + i });
    await openConversation(key);
    await waitFor('every message', async () => (await $$('.message')).length === records.length);
    await waitFor('the Markdown pass', async () => (await $$('.markdown.interim')).length === 0, 30_000);
    const shown = await js("return [...document.querySelectorAll('.message')].map((m) => m.querySelector('.prompt-text, .markdown, .failure, .error-text').textContent.trim())");
    assert.deepEqual(shown, ['a readable prompt', UNREADABLE, UNREADABLE, UNREADABLE, 'written before encryption was on']);
    assert.ok(!(await js('return document.body.textContent')).includes('e2e1.'), 'no sealed form on the page');
    await services.db('DELETE', key);
  });

  test('Settings, Notifications: on from a tap with the subscription the test gives, choices saved, Turn off removes the record; an unreachable push service is said and changes nothing', async () => {
    const origin = new URL(services.appUrl).origin;
    await driver.sendDevToolsCommand('Browser.grantPermissions', { origin, permissions: ['notifications'] });
    // This browser cannot reach a push service: the test gives the subscription it would make.
    const { identifier } = await driver.sendAndGetDevToolsCommand('Page.addScriptToEvaluateOnNewDocument', { source: `
      PushManager.prototype.subscribe = function (options) {
        window.subscribedWith = new Uint8Array(options.applicationServerKey).length;
        const endpoint = 'https://push.example.net/wpush/device-secret';
        const keys = { p256dh: 'BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4', auth: 'BTBZMqHH6r4Tts7J_aSIgg' };
        return Promise.resolve({ endpoint, toJSON: () => ({ endpoint, keys }), unsubscribe: () => Promise.resolve(true) });
      };` });
    const encrypted = Boolean(await services.db('GET', '_encryption'));
    let id;
    try {
      await driver.get(`${services.appUrl}#/settings`);
      await driver.navigate().refresh(); // a new document, which the script above comes before
      await waitFor('the Notifications card', async () => (await $$('.notifications button.notify-on')).length === 1);
      await $('.notifications button.notify-on').click();
      const devices = await waitFor('the device record', async () => {
        const d = await services.db('GET', '_devices');
        if (!d) {
          const said = await $('.notifications .notify-status').getText();
          if (said) throw new Error(said);
        }
        return d && Object.keys(d).length === 1 && d;
      });
      let record;
      [id, record] = Object.entries(devices)[0];
      assert.deepEqual([record.needsMe, record.answers, record.failures], [true, true, false]);
      assert.equal(typeof record.subscription, 'string');
      assert.equal(JSON.stringify(devices).includes('device-secret'), !encrypted, 'the subscription is sealed exactly when the account is encrypted');
      const vapid = await services.db('GET', '_vapid');
      assert.equal(vapid.publicKey.length, 87, 'the account key the page made');
      assert.equal(await js('return window.subscribedWith'), 65, 'subscribed with the 65-byte public key');
      await waitFor('the choices', async () => (await $$('.notifications input[name=answers]')).length === 1 && (await $('.notifications input[name=answers]').isDisplayed()));
      await $('.notifications input[name=answers]').click();
      await waitFor('answers off in the record', async () => (await services.db('GET', `_devices/${id}/answers`)) === false);
      await $('.notifications button.notify-off').click();
      await waitFor('the record removed', async () => (await services.db('GET', `_devices/${id}`)) === null);
    } finally {
      await driver.sendDevToolsCommand('Page.removeScriptToEvaluateOnNewDocument', { identifier });
    }
    // The browser's own subscribe never settles here.
    await driver.navigate().refresh();
    await waitFor('the Notifications card again', async () => (await $$('.notifications button.notify-on')).length === 1);
    await $('.notifications button.notify-on').click();
    await waitFor('the message', async () => (await $('.notifications .notify-status').getText()) === 'This browser could not reach its push service.', 40_000, 500);
    assert.equal(await services.db('GET', '_devices'), null, 'nothing written');
  });

  test('sign out, once confirmed, clears the stored session and forgets the device\'s keys', async () => {
    await driver.get(`${services.appUrl}#/settings`);
    await waitFor('the settings', async () => (await $$('button.sign-out')).length === 1);
    assert.equal(await textOf('.account-email'), services.user.email);
    await waitFor('the encryption state', async () => (await textOf('.encryption-state')) === `On (key ${account.fingerprint})`);
    assert.equal(await textOf('.device-key'), `Paired (key ${account.fingerprint})`);
    await expectAccessible('settings');
    await $('button.sign-out').click();
    await waitFor('the confirmation', () => $('button.sign-out-confirm').isDisplayed());
    assert.match(await textOf('.confirm-text'), /also forgets this device's end-to-end encryption key/);
    await expectAccessible('sign-out confirmation');
    await $('button.sign-out-cancel').click();
    assert.equal(await $('button.sign-out').isDisplayed(), true);
    assert.ok(await keptKeys(), 'still paired after Cancel');
    await $('button.sign-out').click();
    await $('button.sign-out-confirm').click();
    await waitFor('the sign-in form', async () => (await $$('input[name=email]')).length === 1);
    await waitFor('the session forgotten', async () => (await keptSession(driver)) === null);
    assert.equal(await keptKeys(), null, 'the keys are forgotten');
    // Signed in again, the device is not paired: the pairing screen comes first.
    await type('input[name=email]', services.user.email);
    await type('input[name=password]', services.user.password);
    await $('form button[type=submit]').click();
    await waitFor('the pairing screen', pairingScreen, 30_000);
    await js('localStorage.clear()');
    await forgetKeptSession(driver);
    await driver.navigate().refresh();
    await waitFor('still signed out after a reload', async () => (await $$('input[name=email]')).length === 1);
  });
  test('a push shows its notification: the computer as the title, the line as the body, the kind as the tag', async () => {
    await driver.get(services.appUrl);
    await waitFor('the page controlled by the worker', () => js('return Boolean(navigator.serviceWorker.controller)'));
    const origin = new URL(services.appUrl).origin;
    await driver.sendDevToolsCommand('Browser.grantPermissions', { origin, permissions: ['notifications'] });
    await driver.sendDevToolsCommand('ServiceWorker.enable', {});
    const notifications = () => driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      navigator.serviceWorker.ready.then((r) => r.getNotifications())
        .then((list) => done(list.map((n) => ({ title: n.title, body: n.body, tag: n.tag, data: n.data }))), (e) => done(String(e)));`);
    const pushes = [
      { kind: 'request', requestKind: 'tool', conversation: 'conv-n', message: 'm1', request: 'r1', computer: 'desk', line: 'Bash: npm install' },
      { kind: 'answer', conversation: 'conv-n', message: 'm2', computer: 'desk', line: 'All tests pass.' },
      'not JSON at all',
    ];
    const want = [
      { title: 'desk', body: 'Bash: npm install', tag: 'tool', data: { conversation: 'conv-n', message: 'm1', request: 'r1' } },
      { title: 'desk', body: 'All tests pass.', tag: 'answer', data: { conversation: 'conv-n', message: 'm2', request: '' } },
      { title: 'Farwick', body: '', tag: 'notice', data: { conversation: '', message: '', request: '' } },
    ];
    for (let i = 0; i < pushes.length; i++) {
      const data = typeof pushes[i] === 'string' ? pushes[i] : JSON.stringify(pushes[i]);
      // The registration's id is the browser's own; a push sent to another id, or too soon after
      // the domain was enabled, is dropped: sent again until it shows.
      const shown = await waitFor(`notification ${i}`, async () => {
        for (const registrationId of ['0', '1', '2', '3']) {
          await driver.sendDevToolsCommand('ServiceWorker.deliverPushMessage', { origin, registrationId, data });
        }
        const list = await notifications();
        return Array.isArray(list) && list.find((n) => n.tag === want[i].tag);
      }, 30_000, 1000);
      assert.deepEqual(shown, want[i]);
    }
  });
});
