// The phone's notifications and its offline queue, in Chromium at a phone's size, against the real
// farwick --headless (the CLI double's tool runs), the Authentication emulator and the database
// stand-in. Pushes come through the DevTools protocol (ServiceWorker.deliverPushMessage) with the
// payload the relay sends; a tap on a notification or on one of its actions is a notificationclick
// event dispatched in the worker over the protocol (nothing lets a test press the browser's own
// notification), on a notification the worker showed itself.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  By, Key, PHONE, Services, forgetKeptSession, inServiceWorker, keptSession, makeAccountKey, makePairingOffer, openAt, sealAt,
  signInThroughTheForm, startBrowser, waitFor,
} from './harness.mjs';

const FARWICK = process.env.FARWICK_BINARY;
const services = new Services();
let driver;
let origin;

const $ = (css) => driver.findElement(By.css(css));
const $$ = (css) => driver.findElements(By.css(css));
const textOf = async (css) => ((await $$(css))[0] ? (await $(css)).getText() : '');
const js = (body, ...args) => driver.executeScript(body, ...args);

async function type(css, text) {
  const el = await $(css);
  await el.clear();
  const lines = text.split('\n');
  await el.sendKeys(...lines.flatMap((line, i) => (i ? [Key.chord(Key.SHIFT, Key.ENTER), line] : [line])));
}

async function messagesIn(conversation) {
  const node = await services.db('GET', `${conversation}/messages`);
  return Object.keys(node || {}).sort().map((k) => ({ id: k, ...node[k] }));
}

// What the worker shows now: [{title, body, tag, data, actions}].
const shownNotifications = () => inServiceWorker(driver, `self.registration.getNotifications().then((list) =>
  list.map((n) => ({ title: n.title, body: n.body, tag: n.tag, data: n.data, actions: n.actions.map((a) => ({ action: a.action, title: a.title })) })))`);

// A push with the relay's payload, delivered until `until` holds (a delivery right after the
// domain is enabled, or to another registration id, is dropped by the browser).
async function deliver(payload, what, until) {
  const data = JSON.stringify(payload);
  return waitFor(what, async () => {
    for (const registrationId of ['0', '1', '2', '3']) {
      await driver.sendDevToolsCommand('ServiceWorker.deliverPushMessage', { origin, registrationId, data });
    }
    return until();
  }, 30_000, 1000);
}

const requestPush = (conversation, message, request, requestKind = 'tool') => ({
  kind: 'request', conversation, message, request, requestKind, computer: 'desk', line: 'Bash: ls -la /srv/projects',
});

// A tap on the notification about `request` (action '' is the notification itself).
const tap = (request, action) => inServiceWorker(driver, `(async () => {
  const n = (await self.registration.getNotifications()).find((x) => x.data && x.data.request === ${JSON.stringify(request)});
  if (!n) return 'no such notification';
  self.dispatchEvent(new NotificationEvent('notificationclick', { notification: n, action: ${JSON.stringify(action)} }));
  return 'tapped';
})()`);

const showRequest = (conversation, message, request, requestKind) => deliver(requestPush(conversation, message, request, requestKind),
  `the notification of ${request}`, async () => (await shownNotifications()).find((n) => n.data.request === request));

// A prompt in ask mode whose run asks to use Bash: {conversation, message, request}.
async function askingRun(command) {
  await driver.get(`${services.appUrl}#/new`);
  await waitFor('the computer known', async () => /idle|busy/.test(await textOf('.where')), 60_000);
  if (!(await $('input[name=ask]').isSelected())) await $('input[name=ask]').click();
  await type('textarea[name=prompt]', `tool: look around\nuse-tool Bash ${JSON.stringify({ command })}`);
  await $('button.send').click();
  await waitFor('the conversation page', async () => (await js('return location.hash')).startsWith('#/c/'));
  const conversation = await js("return decodeURIComponent(location.hash.slice('#/c/'.length))");
  return waitFor('the request written by the relay', async () => {
    const prompt = (await messagesIn(conversation)).find((m) => m.role === 'user');
    const ids = Object.keys((prompt && prompt.approvals) || {});
    return ids.length === 1 && { conversation, message: prompt.id, request: ids[0] };
  }, 60_000);
}

const isWrite = (q) => !['GET', 'OPTIONS', 'HEAD'].includes(q.method);
// A conversation the relay runs prompts of, open and live.
async function openConversationOfTheComputer() {
  const conversation = await waitFor('a conversation of the computer', async () => {
    const tree = await services.db('GET', '');
    return Object.keys(tree).find((k) => tree[k] && tree[k].computer && tree[k].messages);
  });
  await driver.get(`${services.appUrl}#/c/${conversation}`);
  await waitFor('online', async () => (await textOf('.live-state')) === 'Online');
  return conversation;
}

// The page's network cut (or given back) through the DevTools protocol: the browser says offline.
async function offline(on) {
  await driver.sendDevToolsCommand('Network.enable', {});
  await driver.sendDevToolsCommand('Network.emulateNetworkConditions', { offline: on, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
}

const answerOf = async (conversation) => (await messagesIn(conversation)).filter((m) => m.role === 'assistant').map((m) => m.text);

before(async () => {
  assert.ok(FARWICK, 'FARWICK_BINARY names the farwick program to test against');
  await services.start();
  services.writeConfig();
  await services.signUp(`notify-${Date.now()}@farwick.test`, 'notify-secret-1');
  await services.startFarwick(FARWICK);
  driver = await startBrowser(PHONE);
  origin = new URL(services.appUrl).origin;
  await signInThroughTheForm(driver, services.appUrl, services.user);
  await waitFor('the page controlled by the worker', () => js('return Boolean(navigator.serviceWorker.controller)'));
  await driver.sendDevToolsCommand('Browser.grantPermissions', { origin, permissions: ['notifications'] });
  await driver.sendDevToolsCommand('ServiceWorker.enable', {});
}, { timeout: 600_000 });

after(async () => {
  if (driver) await driver.quit().catch(() => {});
  await services.stop();
});

describe('notifications and the offline queue', { timeout: 170_000 }, () => {
  test("a tool's request shows Allow and Deny; each decides it from the worker alone, and the relay runs or refuses the tool", async () => {
    for (const [action, decision, answered] of [['allow', 'allow', /Bash: ran/], ['deny', 'deny', /Bash: denied/]]) {
      const { conversation, message, request } = await askingRun(`ls -la /srv/${action}`);
      const shown = await showRequest(conversation, message, request);
      assert.deepEqual(shown, {
        title: 'desk', body: 'Bash: ls -la /srv/projects', tag: 'tool', data: { conversation, message, request },
        actions: [{ action: 'allow', title: 'Allow' }, { action: 'deny', title: 'Deny' }],
      });
      await driver.get('about:blank'); // no page of the app open: the worker decides by itself
      assert.equal(await tap(request, action), 'tapped');
      const approval = `${conversation}/messages/${message}/approvals/${request}`;
      await waitFor(`the ${action} written`, async () => (await services.db('GET', `${approval}/decision`)) === decision);
      assert.equal((await services.db('GET', approval)).message, undefined, 'nothing told to the model beyond the decision');
      await waitFor('the run ended as decided', async () => (await answerOf(conversation)).some((t) => answered.test(t)), 60_000);
      assert.equal((await answerOf(conversation)).length, 1, 'one answer');
      assert.equal((await shownNotifications()).some((n) => n.data.request === request), false, 'the notification closed');
    }
  });

  test('an action on a request already decided, gone, or one that needs the app changes nothing on the branch', async () => {
    const { conversation, message, request } = await askingRun('ls -la /srv/decided');
    await services.db('PATCH', `${conversation}/messages/${message}/approvals/${request}`, { decision: 'deny', message: 'from the desk' });
    await waitFor('the run ended', async () => (await answerOf(conversation)).length === 1, 60_000);
    const plan = { kind: 'plan', tool: 'ExitPlanMode', details: '', plan: '## Plan', requested: Date.now() };
    await services.db('PUT', `${conversation}/messages/${message}/approvals/plan-1`, plan);
    const before = await services.db('GET', '');
    const cases = [
      ['decided before', conversation, message, request, 'tool'],
      ['a conversation that is gone', 'gone-conversation', 'gone-message', 'gone-request', 'tool'],
      ['a plan (its review needs the app)', conversation, message, 'plan-1', 'plan'],
    ];
    await driver.get('about:blank');
    for (const [what, c, m, r, kind] of cases) {
      await deliver({ ...requestPush(c, m, r, kind) }, `the notification of ${what}`,
        async () => (await shownNotifications()).some((n) => n.data.request === r));
      await services.knob('DELETE', 'requests');
      assert.equal(await tap(r, 'allow'), 'tapped', what);
      await waitFor(`${what}: the notification closed`, async () => !(await shownNotifications()).some((n) => n.data.request === r));
      // The worker reads the request before it would write: once that read is in, no write follows it.
      const fromApp = async () => (await services.knob('GET', 'requests')).filter((q) => q.origin === origin && q.path.includes(c));
      await waitFor(`${what}: the worker's read`, async () => (await fromApp()).some((q) => q.method === 'GET' && q.path.includes(r)));
      assert.deepEqual((await fromApp()).filter(isWrite).map((q) => `${q.method} ${q.path}`), [], `${what}: no write`);
    }
    const after = await services.db('GET', '');
    assert.deepEqual(after[conversation].messages[message].approvals, before[conversation].messages[message].approvals);
    assert.equal(after['gone-conversation'], undefined, 'no record made for a request that is gone');
  });

  test('an action the database does not take is said in a notification of its own, never passed off as decided', async () => {
    const { conversation, message, request } = await askingRun('ls -la /srv/unreachable');
    await driver.get('about:blank');
    await showRequest(conversation, message, request);
    const approval = `/sessions/${services.user.uid}/${conversation}/messages/${message}/approvals/${request}`;
    await services.knob('POST', 'faults', { path: approval, method: 'GET', status: 503 });
    assert.equal(await tap(request, 'allow'), 'tapped');
    const said = await waitFor('the failure said', async () =>
      (await shownNotifications()).find((n) => n.data.request === request && n.body.startsWith('Not decided')));
    assert.deepEqual(said, {
      title: 'desk', body: 'Not decided: Farwick could not reach the database. Tap to open the request.', tag: 'tool',
      data: { conversation, message, request }, actions: [],
    });
    assert.equal(await services.db('GET', `${conversation}/messages/${message}/approvals/${request}/decision`), null);
    await services.db('PATCH', `${conversation}/messages/${message}/approvals/${request}`, { decision: 'deny' }); // the run ends
    await waitFor('the run ended', async () => (await answerOf(conversation)).length === 1, 60_000);
  });

  test('a tap opens the app at the conversation, at the request, in the window already open', async () => {
    const { conversation, message, request } = await askingRun('ls -la /srv/tapped');
    await driver.get(services.appUrl);
    await waitFor('the list', async () => (await $$('a[href="#/new"]')).length === 1);
    await js('window.__samePage = true');
    await showRequest(conversation, message, request);
    assert.equal(await tap(request, ''), 'tapped');
    await waitFor('the conversation at the request', async () =>
      (await js('return location.hash')) === `#/c/${conversation}/${message}/${request}`);
    await waitFor('the request marked and in view', async () => js(`
      const card = document.querySelector('li.approval[data-approval="${request}"]');
      if (!card || !card.classList.contains('target')) return false;
      const box = card.getBoundingClientRect();
      return box.bottom > 0 && box.top < innerHeight;`));
    assert.equal(await js('return window.__samePage === true'), true, 'the open window moved, not reloaded');
    // Decided in the app, as it shows.
    await $(`li.approval[data-approval="${request}"] button.allow`).click();
    await waitFor('the run finished', async () => (await answerOf(conversation)).some((t) => /Bash: ran/.test(t)), 60_000);
  });

  test('an answer for the conversation on screen shows no notification; for another one, and any request, it does', async () => {
    const onScreen = 'conv-on-screen';
    const other = 'conv-elsewhere';
    for (const key of [onScreen, other]) {
      await services.db('PUT', key, { createdAt: Date.now(), messages: { m0: { role: 'user', status: 'done', text: `hello ${key}`, timestamp: Date.now() } } });
    }
    await driver.get(`${services.appUrl}#/c/${onScreen}`);
    await waitFor('the conversation', async () => (await $$('.message')).length > 0);
    await inServiceWorker(driver, 'self.registration.getNotifications().then((l) => l.forEach((n) => n.close()))');
    // The worker asks the page which conversation it shows: count the questions.
    await js(`window.__asked = 0;
      navigator.serviceWorker.addEventListener('message', (e) => { if (e.data && e.data.type === 'farwick-showing') window.__asked += 1; });`);
    const answer = (conversation, message) => ({ kind: 'answer', conversation, message, computer: 'desk', line: 'All done.' });
    await deliver(answer(onScreen, 'a1'), 'the page asked', async () => (await js('return window.__asked')) > 0);
    await deliver(answer(other, 'a2'), 'the other conversation\'s answer shown', async () => (await shownNotifications()).some((n) => n.data.message === 'a2'));
    await deliver(requestPush(onScreen, 'm0', 'r-here'), 'the request on screen shown', async () => (await shownNotifications()).some((n) => n.data.request === 'r-here'));
    const shown = (await shownNotifications()).map((n) => [n.tag, n.data.conversation]).sort();
    assert.deepEqual(shown, [['answer', other], ['tool', onScreen]], 'nothing for the answer on screen');
    // The same conversation behind another tab is not on screen: its answer is shown.
    const here = await driver.getWindowHandle();
    await driver.switchTo().newWindow('tab');
    try {
      await driver.sendDevToolsCommand('ServiceWorker.enable', {}); // the protocol's commands go to the tab in front
      await deliver(answer(onScreen, 'a3'), 'the answer of the hidden conversation shown', async () => (await shownNotifications()).some((n) => n.data.message === 'a3'));
    } finally {
      await driver.close();
      await driver.switchTo().window(here);
    }
  });

  test('a prompt sent without a connection waits on the device, survives a reload, and is sent once with its key when the connection returns', async () => {
    const conversation = await openConversationOfTheComputer();
    await offline(true);
    await waitFor('offline shown', async () => (await textOf('.live-state')) === 'Offline');
    const text = `kept while offline ${Date.now()}`;
    await type('textarea[name=prompt]', text);
    await $('button.send').click();
    await waitFor('shown waiting', async () => /Waiting for the connection/.test(await textOf('li.message.waiting-connection')));
    assert.equal(await textOf('li.message.waiting-connection .prompt-text'), text);
    const [kept] = JSON.parse(await js(`return localStorage.getItem('farwick.outbox.${services.user.uid}')`));
    assert.equal(kept.text, text);
    assert.equal((await messagesIn(conversation)).some((m) => m.id === kept.id), false, 'not in the database yet');

    await driver.navigate().refresh(); // the app starts from its worker's copy
    await waitFor('still waiting after the reload', async () =>
      (await js(`return document.querySelector('li.message.waiting-connection[data-message="${kept.id}"]')?.textContent || ''`)).includes(text), 30_000);
    await services.knob('DELETE', 'requests');
    await offline(false);
    await waitFor('sent', async () => (await messagesIn(conversation)).some((m) => m.id === kept.id));
    await waitFor('answered', async () => (await messagesIn(conversation)).some((m) => m.role === 'assistant' && m.prompt === kept.id), 60_000);
    await waitFor('no longer waiting', async () => (await $$('li.message.waiting-connection')).length === 0);
    const writes = (await services.knob('GET', 'requests')).filter((q) => q.origin === origin && q.method === 'PUT' && q.path.endsWith(`/messages/${kept.id}.json`));
    assert.equal(writes.length, 1, 'written once');
    assert.equal((await messagesIn(conversation)).filter((m) => m.role === 'user' && m.text === text).length, 1);
    assert.equal(await js(`return localStorage.getItem('farwick.outbox.${services.user.uid}')`), null, 'nothing left waiting');
  });

  test('a prompt whose write reached the database before the connection dropped is not written again', async () => {
    const conversation = await openConversationOfTheComputer();
    await offline(true);
    await waitFor('offline shown', async () => (await textOf('.live-state')) === 'Offline');
    const text = `reached before the drop ${Date.now()}`;
    await type('textarea[name=prompt]', text);
    await $('button.send').click();
    await waitFor('shown waiting', async () => (await $$('li.message.waiting-connection')).length === 1);
    const [kept] = JSON.parse(await js(`return localStorage.getItem('farwick.outbox.${services.user.uid}')`));
    // The write as it reached the database; the page never heard back. The relay runs it.
    await services.db('PUT', `${conversation}/messages/${kept.id}`, kept.record);
    await waitFor('answered', async () => (await messagesIn(conversation)).some((m) => m.role === 'assistant' && m.prompt === kept.id), 60_000);
    await services.knob('DELETE', 'requests');
    await driver.navigate().refresh();
    await offline(false);
    await waitFor('no longer waiting', async () => (await $$('li.message.waiting-connection')).length === 0 &&
      (await js(`return localStorage.getItem('farwick.outbox.${services.user.uid}')`)) === null, 30_000);
    const log = (await services.knob('GET', 'requests')).filter((q) => q.origin === origin);
    assert.ok(log.some((q) => q.method === 'GET' && q.path.endsWith(`/messages/${kept.id}.json`)), 'looked first');
    assert.deepEqual(log.filter((q) => isWrite(q) && q.path.includes(kept.id)).map((q) => `${q.method} ${q.path}`), [], 'never written again');
    const prompt = (await messagesIn(conversation)).find((m) => m.id === kept.id);
    assert.equal(prompt.status, 'done', 'still done: not made pending again');
    assert.equal((await messagesIn(conversation)).filter((m) => m.prompt === kept.id).length, 1, 'run once');
  });

  test('a waiting prompt the database then refuses is not lost: its text goes back into the box, and the refusal is said', async () => {
    const conversation = await openConversationOfTheComputer();
    await offline(true);
    await waitFor('offline shown', async () => (await textOf('.live-state')) === 'Offline');
    const text = `refused on return ${Date.now()}`;
    await type('textarea[name=prompt]', text);
    await $('button.send').click();
    await waitFor('shown waiting', async () => (await $$('li.message.waiting-connection')).length === 1);
    assert.equal(await $('textarea[name=prompt]').getAttribute('value'), '');
    await services.knob('POST', 'faults', { path: `/sessions/${services.user.uid}/${conversation}/messages/*`, method: 'PUT', status: 403, count: -1 });
    try {
      await offline(false);
      await waitFor('the refusal said', async () => /^Not sent: The database refused/.test(await textOf('form.composer .error')), 30_000);
      assert.equal(await $('textarea[name=prompt]').getAttribute('value'), text, 'the text back in the box');
      assert.equal((await $$('li.message.waiting-connection')).length, 0);
      assert.equal(await js(`return localStorage.getItem('farwick.outbox.${services.user.uid}')`), null);
      assert.equal((await messagesIn(conversation)).some((m) => m.text === text), false);
    } finally {
      await services.knob('DELETE', 'faults');
    }
    await $('textarea[name=prompt]').clear();
  });

  test('a write that hangs is given up, shown waiting, and sent again once, looking first', async () => {
    const conversation = await openConversationOfTheComputer();
    await services.knob('DELETE', 'requests');
    // The database takes the prompt's write and answers nothing for a minute.
    await services.knob('POST', 'faults', { path: `/sessions/${services.user.uid}/${conversation}/messages/*`, method: 'PUT', delay_ms: 60_000 });
    const text = `sent into a hanging write ${Date.now()}`;
    await type('textarea[name=prompt]', text);
    await $('button.send').click();
    await waitFor('shown waiting', async () => (await $$('li.message.waiting-connection')).length === 1);
    const [kept] = JSON.parse(await js(`return localStorage.getItem('farwick.outbox.${services.user.uid}')`));
    await waitFor('sent after the hanging write was given up', async () => (await messagesIn(conversation)).some((m) => m.id === kept.id), 60_000, 500);
    await waitFor('answered', async () => (await messagesIn(conversation)).some((m) => m.role === 'assistant' && m.prompt === kept.id), 60_000);
    const log = (await services.knob('GET', 'requests')).filter((q) => q.origin === origin && q.path.endsWith(`/messages/${kept.id}.json`));
    assert.deepEqual(log.filter((q) => q.method !== 'OPTIONS').map((q) => q.method), ['PUT', 'GET', 'PUT'], 'the hung write, then a look, then the write');
    assert.equal((await messagesIn(conversation)).filter((m) => m.role === 'user' && m.text === text).length, 1);
    await waitFor('no longer waiting', async () => (await $$('li.message.waiting-connection')).length === 0);
  });

  test("with encryption on, a device not paired decides nothing; paired, Allow from the notification is sealed with the device's own key", async () => {
    // The computer stops: the running prompt below is the test's own, written as a computer would.
    const exited = new Promise((r) => services.farwick.child.once('exit', r));
    services.farwick.child.kill('SIGTERM');
    await exited;
    // A browser of its own, fresh: this device has never held the account's key.
    const shared = driver;
    driver = await startBrowser(PHONE);
    try {
      await signInThroughTheForm(driver, services.appUrl, services.user);
      await waitFor('the page controlled by the worker', () => js('return Boolean(navigator.serviceWorker.controller)'));
      await driver.sendDevToolsCommand('Browser.grantPermissions', { origin, permissions: ['notifications'] });
      await driver.sendDevToolsCommand('ServiceWorker.enable', {});
      await sealedDecisions();
    } finally {
      await driver.quit().catch(() => {});
      driver = shared;
    }
  });

  async function sealedDecisions() {
    const uid = services.user.uid;
    const account = await makeAccountKey();
    await services.db('PUT', '_encryption', { keyId: account.keyId, since: { '.sv': 'timestamp' } });
    const [c, m, r] = ['conv-sealed', 'm-sealed', 'r-sealed'];
    const seal = (place, text) => sealAt(account, uid, c, m, place, text);
    await services.db('PUT', c, {
      createdAt: Date.now(), computer: 'vault-1',
      messages: { [m]: {
        role: 'user', status: 'processing', text: await seal('text', 'clean the build'), timestamp: Date.now(),
        approvals: { [r]: { tool: await seal(`approvals/${r}/tool`, 'Bash'), details: await seal(`approvals/${r}/details`, 'rm -rf build'), requested: Date.now() } },
      } },
    });
    const decision = () => services.db('GET', `${c}/messages/${m}/approvals/${r}/decision`);

    // Not paired yet: the action opens the app (to pair) and writes nothing.
    await driver.get('about:blank');
    await showRequest(c, m, r);
    await services.knob('DELETE', 'requests');
    assert.equal(await tap(r, 'allow'), 'tapped');
    await waitFor('the worker read the account\'s encryption', async () =>
      (await services.knob('GET', 'requests')).some((q) => q.origin === origin && q.path.endsWith('/_encryption.json')));
    assert.deepEqual((await services.knob('GET', 'requests')).filter((q) => q.origin === origin && isWrite(q)).map((q) => `${q.method} ${q.path}`), []);
    assert.equal(await decision(), null);

    // Paired: the decision is sealed at its place with the device's key.
    const offer = await makePairingOffer(account, uid, Date.now() + 10 * 60_000);
    await services.db('PUT', `_pairing/${offer.offerId}`, offer.record);
    await driver.get(services.appUrl);
    await waitFor('the pairing screen', async () => (await $$('input[name=pairingCode]')).length === 1); // the app is up: a link now is a hash change it hears
    await driver.get(`${services.appUrl}#pair=${offer.code}`);
    await waitFor('paired', async () => (await textOf('.paired')) === `Paired (key ${account.fingerprint})`, 30_000);
    await driver.get('about:blank');
    await showRequest(c, m, r);
    assert.equal(await tap(r, 'allow'), 'tapped');
    const sealed = await waitFor('the decision written', decision);
    assert.ok(sealed.startsWith('e2e1.'), 'sealed, not readable in the database');
    assert.equal(await openAt(account, uid, c, m, `approvals/${r}/decision`, sealed), 'allow');
    await services.db('DELETE', '_encryption');
    await services.db('DELETE', c);
  }

  test('a session an older build kept in localStorage moves to IndexedDB and stays signed in', async () => {
    await driver.get(services.appUrl);
    await waitFor('signed in', async () => (await $$('a[href="#/new"]')).length === 1);
    const kept = await keptSession(driver);
    assert.deepEqual([kept.uid, kept.apiKey, kept.databaseURL], [services.user.uid, 'fake-api-key', services.dbUrl]);
    await forgetKeptSession(driver);
    await js('localStorage.setItem(\'farwick.session\', JSON.stringify(arguments[0]))', { uid: kept.uid, email: kept.email, refreshToken: kept.refreshToken });
    await driver.navigate().refresh();
    await waitFor('still signed in', async () => (await $$('a[href="#/new"]')).length === 1);
    await waitFor('moved', async () => (await keptSession(driver))?.apiKey === 'fake-api-key');
    assert.equal(await js("return localStorage.getItem('farwick.session')"), null, 'nothing left in localStorage');
    assert.equal((await keptSession(driver)).refreshToken, kept.refreshToken);
  });

  test('coming back to the foreground reconnects at once, not after the grown pause', async () => {
    await driver.get(services.appUrl);
    await waitFor('online', async () => (await textOf('.live-state')) === 'Online');
    // Streams refused for a while: the pause before each new try grows to 30 s.
    await services.knob('POST', 'faults', { path: `/sessions/${services.user.uid}`, method: 'STREAM', status: 503, count: -1 });
    await services.knob('POST', 'faults', { path: `/sessions/${services.user.uid}`, method: 'GET', status: 503, count: -1 });
    await services.knob('DELETE', 'requests');
    await services.knob('POST', 'streams/cut', {});
    // Tries after 1, 2, 4, 8 and 16 s, each a stream and then a plain read: once the fifth read is
    // refused, the next try waits 30 s.
    const refusedReads = async () => (await services.knob('GET', 'requests')).filter((q) => q.origin === origin && q.kind === 'get' && q.status === 503).length;
    await waitFor('five refused tries', async () => (await refusedReads()) >= 5, 120_000, 250);
    await services.knob('DELETE', 'faults');
    await waitFor('still offline', async () => /Offline/.test(await textOf('.live-state'))).catch(async (err) => {
      const log = (await services.knob('GET', 'requests')).filter((q) => q.origin === origin).map((q) => [q.kind, q.status, q.time_ms]);
      throw new Error(`${err.message}: ${await textOf('.live-state')} ${JSON.stringify(log)}`);
    });
    // Hidden, then shown again: another tab in front, then this one.
    const here = await driver.getWindowHandle();
    await driver.switchTo().newWindow('tab');
    await driver.switchTo().window(here);
    await driver.sendDevToolsCommand('Page.bringToFront', {});
    assert.equal(await js('return document.visibilityState'), 'visible');
    await waitFor('online again, well before the next try was due', async () => (await textOf('.live-state')) === 'Online', 8_000);
  });
});
