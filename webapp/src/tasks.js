// Lets the page paint and handle input between slices of longer work.
export function yieldToPage() {
  if (globalThis.scheduler && typeof scheduler.yield === 'function') return scheduler.yield();
  return new Promise((resolve) => setTimeout(resolve, 0));
}

// Runs `fn` in a task of its own as soon as the page is free: before the next frame, but not in
// it, so changes made there are laid out and painted by the frame in a task of the frame's own
// instead of adding to one long task. (A message channel: setTimeout's 0 may wait 4 ms or more.)
const channel = new MessageChannel();
const queued = [];
channel.port1.onmessage = () => queued.shift()();
export function runSoon(fn) {
  queued.push(fn);
  channel.port2.postMessage(null);
}
