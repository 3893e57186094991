// This device's notifications: asked for from a tap, subscribed at the browser's push service
// with the account's VAPID key, and kept as one record under the account's branch
// (_devices/<id>: name, choices, subscription), its texts sealed when the account is encrypted.
// The first device or computer that needs the account's VAPID key makes it, written only where
// there is none (a conditional write), so all of them sign for the one key.
import {
  DEVICES, DEVICE_ANSWERS, DEVICE_FAILURES, DEVICE_NAME, DEVICE_NEEDS_ME, DEVICE_SUBSCRIPTION, VAPID, VAPID_PRIVATE,
  deviceRecord, obj, readDevice, readVapidPublic, subscriptionText, vapidRecordOf,
} from '../../schema/branch_schema.cjs';

export const SUBSCRIBE_BOUND_MS = 20_000;
export const TEXTS = {
  title: 'Notifications',
  homeScreen: 'Add Farwick to your Home Screen first',
  unreachable: 'This browser could not reach its push service.',
  blocked: 'Notifications are blocked for this site in the browser\u2019s settings.',
  unsupported: 'This browser cannot show notifications.',
  turnOn: 'Turn on',
  turnOff: 'Turn off',
  choices: [
    [DEVICE_NEEDS_ME, 'A run needs me (approvals, plans, questions)'],
    [DEVICE_ANSWERS, 'An answer arrived'],
    [DEVICE_FAILURES, 'A run failed or was interrupted'],
  ],
};
const ID_KEY = 'farwick.pushDevice';

const b64u = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const fromB64u = (text) => Uint8Array.from(atob(text.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));

export function supported() {
  return typeof window !== 'undefined' && 'serviceWorker' in navigator && 'PushManager' in window && 'Notification' in window;
}

// iOS shows Web Push only to a web app on the home screen.
export function needsHomeScreen() {
  const ios = /iPhone|iPad|iPod/.test(navigator.userAgent) || (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1);
  const standalone = navigator.standalone === true || window.matchMedia('(display-mode: standalone)').matches;
  return ios && !standalone;
}

export function deviceId() {
  let id = localStorage.getItem(ID_KEY);
  if (!id) {
    id = b64u(crypto.getRandomValues(new Uint8Array(12)));
    localStorage.setItem(ID_KEY, id);
  }
  return id;
}

function deviceName() {
  const ua = navigator.userAgent;
  if (/Android/.test(ua)) return 'Android';
  if (/iPhone|iPad|iPod/.test(ua)) return 'iPhone or iPad';
  const platform = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || '';
  return platform ? `Browser on ${platform}` : 'Browser';
}

// This device's record as the branch holds it, or null.
export function ownRecord(tree) {
  const id = localStorage.getItem(ID_KEY);
  const devices = obj(obj(tree)?.[DEVICES]);
  return id && devices ? readDevice(devices[id]) : null;
}

// The account's VAPID public key (raw bytes), made here when there is none.
async function vapidPublicKey(branch, texts) {
  const { value: record } = await branch.compareAndSet([VAPID], async (current) => {
    if (readVapidPublic(current)) return undefined; // one is there: phones subscribed with it
    const pair = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign']);
    const publicRaw = await crypto.subtle.exportKey('raw', pair.publicKey);
    const { d } = await crypto.subtle.exportKey('jwk', pair.privateKey);
    const stored = texts ? await texts.seal(VAPID, 'key', VAPID_PRIVATE, d) : d;
    return vapidRecordOf(b64u(publicRaw), stored);
  });
  return fromB64u(readVapidPublic(record));
}

function withinBound(promise, ms) {
  let timer;
  const bound = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), ms);
  });
  return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
}

// From a tap. Resolves {ok: true} or {ok: false, error}; nothing is written unless it worked.
export async function turnOn(app, boundMs = SUBSCRIBE_BOUND_MS) {
  if (!supported()) return { ok: false, error: TEXTS.unsupported };
  if (needsHomeScreen()) return { ok: false, error: TEXTS.homeScreen };
  const permission = await Notification.requestPermission();
  if (permission !== 'granted') return { ok: false, error: TEXTS.blocked };
  const registration = await withinBound(navigator.serviceWorker.ready, boundMs);
  if (!registration) return { ok: false, error: TEXTS.unreachable };
  let key;
  try {
    key = await vapidPublicKey(app.branch, app.texts);
  } catch (err) {
    return { ok: false, error: `Notifications could not be set up: ${err.message}` };
  }
  // Offline, subscribe() never settles: it is not waited on for ever.
  const subscription = await withinBound(
    registration.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: key }).catch(() => null), boundMs);
  if (!subscription) return { ok: false, error: TEXTS.unreachable };
  const { endpoint, keys } = subscription.toJSON();
  const id = deviceId();
  const texts = app.texts;
  const name = texts ? await texts.seal(DEVICES, id, DEVICE_NAME, deviceName()) : deviceName();
  const plain = subscriptionText(endpoint, keys.p256dh, keys.auth);
  const sub = texts ? await texts.seal(DEVICES, id, DEVICE_SUBSCRIPTION, plain) : plain;
  await app.branch.call('PUT', [DEVICES, id], deviceRecord(name, {}, sub));
  return { ok: true };
}

export async function setChoice(app, field, on) {
  const id = localStorage.getItem(ID_KEY);
  if (id) await app.branch.call('PATCH', [DEVICES, id], { [field]: on });
}

// "Turn off" and "Sign out": the record goes, and the browser's subscription with it.
export async function turnOff(app) {
  const id = localStorage.getItem(ID_KEY);
  if (id) await app.branch.call('DELETE', [DEVICES, id]).catch(() => {});
  if (!supported()) return;
  const registration = await withinBound(navigator.serviceWorker.ready, 2_000);
  const subscription = registration && (await registration.pushManager.getSubscription().catch(() => null));
  if (subscription) await subscription.unsubscribe().catch(() => {});
}
