'use strict';
// Scenarios of the linkwatch add-on, run by linkwatch.test.js in child
// processes: `api` anywhere, `netns` inside a network namespace the parent
// created (lo up, a veth pair kxl0/kxl1 up, 10.9.0.1/24 on kxl0, no IPv6).
// A linkwatch object keeps the host's loop alive, so each run ends with
// process.exit; a failed assertion ends it with status 1 and the stack.
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');

const [mode, addonPath, settleText] = process.argv.slice(2);
const addon = require(addonPath);
const { linkwatch } = addon;
const settle = Number(settleText || 100);

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(done, ms = 5000) {
  const end = Date.now() + ms;
  while (!done() && Date.now() < end) await delay(5);
  assert.ok(done(), 'condition not reached in time');
}
// Long enough for a merged change to have been reported.
const quiet = () => delay(settle * 3 + 150);
// Sanitizer builds preload their runtime into node; `ip` must not get it.
const env = { ...process.env };
delete env.LD_PRELOAD;
const ip = (args) => execFileSync('ip', args.split(' '), { env, stdio: ['ignore', 'ignore', 'inherit'] });
const batch = (lines) => execFileSync('ip', ['-batch', '-'],
  { env, input: lines.join('\n') + '\n', stdio: ['pipe', 'ignore', 'inherit'] });

function recorder() {
  const events = [];
  const cb = (...args) => events.push(args);
  cb.events = events;
  return cb;
}

const collected = new Set();
const registry = new FinalizationRegistry((name) => collected.add(name));
async function collect(name) {
  await until(() => {
    global.gc();
    return collected.has(name);
  });
  await delay(20); // the native destructor runs in the same collection's second pass
}

async function api() {
  assert.deepStrictEqual(Object.keys(addon), ['linkwatch']);
  assert.strictEqual(typeof linkwatch, 'function');
  assert.strictEqual(linkwatch.name, 'linkwatch');
  assert.deepStrictEqual(Object.getOwnPropertyNames(linkwatch.prototype).sort(), ['constructor', 'start', 'stop']);
  assert.throws(() => new linkwatch(), { message: 'argument error!' });
  assert.throws(() => linkwatch(), { message: 'argument error!' });
  const a = linkwatch(() => {});
  assert.ok(a instanceof linkwatch, 'a plain call makes an object as new does');
  const b = new linkwatch('not a function', 'ignored');
  assert.ok(b instanceof linkwatch);
  assert.strictEqual(b.start(), undefined);
  assert.strictEqual(b.start(), undefined);
  assert.strictEqual(a.stop(), undefined);
  assert.strictEqual(a.stop(), undefined);
  console.log('api: ok');
}

async function netns() {
  // Let the namespace's own start-up messages pass before anything is judged.
  const warm = recorder();
  const w = new linkwatch(warm);
  w.start();
  for (let n = -1, end = Date.now() + 3000; n !== warm.events.length && Date.now() < end;) {
    n = warm.events.length;
    await quiet();
  }
  w.stop();

  // Without start no events.
  const idle = recorder();
  const i = new linkwatch(idle);
  ip('route add default via 10.9.0.2 dev kxl0');
  await quiet();
  ip('route del default');
  await quiet();
  assert.deepStrictEqual(idle.events, [], 'no events before start()');

  // A plain call works as new; adding the default route gives 1, deleting it 0.
  const main = recorder();
  const m = linkwatch(main);
  m.start();
  ip('route add default via 10.9.0.2 dev kxl0');
  await until(() => main.events.length >= 1);
  await quiet();
  assert.deepStrictEqual(main.events, [['notify', 1]]);
  ip('route del default');
  await until(() => main.events.length >= 2);
  await quiet();
  assert.deepStrictEqual(main.events, [['notify', 1], ['notify', 0]]);
  assert.strictEqual(typeof main.events[0][1], 'number');

  // A burst of route changes is one change.
  main.events.length = 0;
  const hosts = Array.from({ length: 30 }, (_, k) => `10.77.${k}.0/24`);
  batch([...hosts.map((h) => `route add ${h} via 10.9.0.2 dev kxl0`), 'route add default via 10.9.0.2 dev kxl0']);
  await until(() => main.events.length >= 1);
  await quiet();
  assert.deepStrictEqual(main.events, [['notify', 1]], 'one event for the burst');

  // A change while the internet stays reachable gives another 1.
  ip('route add 10.88.0.0/16 via 10.9.0.2 dev kxl0');
  await until(() => main.events.length >= 2);
  await quiet();
  assert.deepStrictEqual(main.events, [['notify', 1], ['notify', 1]]);

  // A default route through an interface that goes down is no way out.
  main.events.length = 0;
  ip('link set kxl1 down'); // the peer: kxl0 stays up but loses its carrier
  await until(() => main.events.length >= 1);
  await quiet();
  assert.ok(main.events.every(([, s]) => s === 0), JSON.stringify(main.events));
  main.events.length = 0;
  ip('link set kxl1 up');
  await until(() => main.events.some(([, s]) => s === 1));
  await quiet();
  assert.deepStrictEqual(main.events.at(-1), ['notify', 1]);
  batch([...hosts.map((h) => `route del ${h}`), 'route del 10.88.0.0/16', 'route del default']);
  await until(() => main.events.at(-1)?.[1] === 0);
  await quiet();
  m.stop();
  main.events.length = 0;

  // Two objects: only the newer one hears, whichever starts; stop on either
  // silences both; start twice starts once.
  const cbA = recorder();
  const cbB = recorder();
  let a = new linkwatch(cbA);
  let b = new linkwatch(cbB);
  registry.register(a, 'a');
  registry.register(b, 'b');
  a.start();
  a.start();
  ip('route add default via 10.9.0.2 dev kxl0');
  await until(() => cbB.events.length >= 1);
  await quiet();
  assert.deepStrictEqual(cbB.events, [['notify', 1]]);
  assert.deepStrictEqual(cbA.events, []);
  b.stop();
  ip('route del default');
  await quiet();
  assert.deepStrictEqual(cbB.events, [['notify', 1]], 'stop() on b silences the monitor');
  b.start();

  // Collecting the older object leaves the live one working.
  a = null;
  await collect('a');
  ip('route add default via 10.9.0.2 dev kxl0');
  await until(() => cbB.events.length >= 2);
  await quiet();
  assert.deepStrictEqual(cbB.events, [['notify', 1], ['notify', 1]]);
  assert.deepStrictEqual(cbA.events, []);

  // Collecting the delegate stops the monitor and leaves no delegate: a start
  // on an older object brings changes to no callback until a new object is made.
  const cbC = recorder();
  const c = i; // constructed before b
  void cbC;
  b = null;
  await collect('b');
  ip('route del default');
  await quiet();
  assert.deepStrictEqual(cbB.events, [['notify', 1], ['notify', 1]], 'no event reaches a destroyed object');
  c.start();
  ip('route add default via 10.9.0.2 dev kxl0');
  await quiet();
  assert.deepStrictEqual(idle.events, [], 'the older object is not the delegate');
  const cbD = recorder();
  let d = new linkwatch(cbD);
  registry.register(d, 'd');
  ip('route del default');
  await until(() => cbD.events.length >= 1);
  await quiet();
  assert.deepStrictEqual(cbD.events, [['notify', 0]], 'the new object hears the running monitor');

  // Destroying an object with a change on its way: the change never reaches it.
  ip('route add default via 10.9.0.2 dev kxl0');
  d = null;
  await collect('d');
  const seen = cbD.events.length;
  ip('route del default');
  await quiet();
  assert.strictEqual(cbD.events.length, seen);
  console.log('netns: ok');
}

(mode === 'api' ? api() : netns()).then(
  () => process.exit(0),
  (error) => {
    console.error(error);
    process.exit(1);
  });
