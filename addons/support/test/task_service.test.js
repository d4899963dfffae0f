'use strict';
// V8TaskService driven through the test-only probe add-on.
const test = require('node:test');
const assert = require('node:assert');
const { Worker } = require('node:worker_threads');
const { spawnSync } = require('node:child_process');

const probePath = process.env.KX_ADDON_TASK_PROBE;
const { TaskProbe, released } = require(probePath);

const turn = () => new Promise((resolve) => setImmediate(resolve));

// Waits until `done()` holds, one loop turn at a time (no timers, no sleeping).
async function until(done, turns = 10000) {
  for (let i = 0; i < turns && !done(); i++) await turn();
  assert.ok(done(), 'condition not reached');
}

function perThreadSequences(runs) {
  const byThread = new Map();
  for (const [thread, seq] of runs) {
    if (!byThread.has(thread)) byThread.set(thread, []);
    byThread.get(thread).push(seq);
  }
  return byThread;
}

test('tasks from several native threads run once each, in per-thread order, on the JS thread', async () => {
  const runs = [];
  const probe = new TaskProbe((thread, seq) => runs.push([thread, seq]));
  try {
    probe.postFromThreads(3, 400);
    assert.strictEqual(runs.length, 0, 'a post never runs its task itself');
    await until(() => runs.length >= 1200);
    await turn();
    assert.strictEqual(runs.length, 1200, 'no task lost or run twice');
    const byThread = perThreadSequences(runs);
    assert.deepStrictEqual([...byThread.keys()].sort(), [0, 1, 2]);
    for (const seqs of byThread.values()) {
      assert.deepStrictEqual(seqs, Array.from({ length: 400 }, (_, i) => i));
    }
  } finally {
    probe.close();
  }
});

test('a thousand tasks pending before the loop wakes all run, in order', async () => {
  const runs = [];
  const probe = new TaskProbe((thread, seq) => runs.push(seq));
  try {
    probe.postFromThreads(1, 1000);
    await until(() => runs.length >= 1000);
    assert.deepStrictEqual(runs, Array.from({ length: 1000 }, (_, i) => i));
  } finally {
    probe.close();
  }
});

test('a task posted by a task runs after everything already pending', async () => {
  const runs = [];
  const probe = new TaskProbe((thread, seq) => runs.push(seq));
  try {
    probe.postChain();
    await until(() => runs.length >= 3);
    assert.deepStrictEqual(runs, [0, 1, 2]);
  } finally {
    probe.close();
  }
});

test('throwing and empty tasks are skipped; the ones behind them run', async () => {
  const runs = [];
  const probe = new TaskProbe((thread, seq) => runs.push([thread, seq]));
  try {
    const before = released();
    probe.postFromThreads(2, 30, 3); // seq 2, 5, 8, ... throw
    probe.postEmpty();
    await until(() => runs.some(([t]) => t === -2));
    await turn();
    const byThread = perThreadSequences(runs);
    const expected = Array.from({ length: 30 }, (_, i) => i).filter((s) => s % 3 !== 2);
    assert.deepStrictEqual(byThread.get(0), expected);
    assert.deepStrictEqual(byThread.get(1), expected);
    assert.deepStrictEqual(byThread.get(-2), [0]);
    assert.strictEqual(released() - before, 61, 'every task was destroyed once, thrower included');
  } finally {
    probe.close();
  }
});

test('closing drops pending tasks, releases what they hold, and drops later posts', async () => {
  const runs = [];
  const probe = new TaskProbe((thread, seq) => runs.push(seq));
  const before = released();
  probe.postFromThreads(3, 100);
  probe.close();
  assert.strictEqual(released() - before, 300, 'pending tasks released at close');
  probe.postAfterClose();
  assert.strictEqual(released() - before, 301, 'a post after close is released at once');
  probe.close(); // idempotent
  for (let i = 0; i < 5; i++) await turn();
  assert.deepStrictEqual(runs, []);
});

test('closing while threads keep posting: nothing runs afterwards, nothing leaks', async () => {
  const runs = [];
  const probe = new TaskProbe((thread, seq) => runs.push(seq));
  const before = released();
  const posted = probe.closeWhilePosting(3);
  assert.strictEqual(released() - before, posted, 'every posted task was released');
  for (let i = 0; i < 5; i++) await turn();
  assert.deepStrictEqual(runs, []);
});

test('a callback that closes the queue stops the drain it runs in', async () => {
  const runs = [];
  let probe;
  probe = new TaskProbe((thread, seq) => {
    runs.push(seq);
    if (seq === 4) probe.close();
  });
  probe.postFromThreads(1, 50);
  await until(() => runs.length >= 5);
  for (let i = 0; i < 5; i++) await turn();
  assert.deepStrictEqual(runs, [0, 1, 2, 3, 4]);
});

test('callbacks run in an async scope: promise jobs they queue run before the next task', async () => {
  const order = [];
  const probe = new TaskProbe((thread, seq) => {
    order.push(`task ${seq}`);
    Promise.resolve().then(() => order.push(`job ${seq}`));
  });
  try {
    probe.postFromThreads(1, 3);
    await until(() => order.length >= 6);
    assert.deepStrictEqual(order, ['task 0', 'job 0', 'task 1', 'job 1', 'task 2', 'job 2']);
  } finally {
    probe.close();
  }
});

test('a worker torn down with an open queue and pending tasks ends cleanly', async () => {
  const source = `
    const { parentPort } = require('node:worker_threads');
    const { TaskProbe } = require(${JSON.stringify(probePath)});
    const probe = new TaskProbe(() => {});
    probe.postFromThreads(2, 100);
    parentPort.postMessage('ready');
  `;
  const worker = new Worker(source, { eval: true });
  await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  // The open queue keeps the worker's loop alive; terminating it runs the
  // environment clean-up, which must close the handle, or the loop cannot close.
  const code = await worker.terminate();
  assert.strictEqual(code, 1);
});

test('a process that exits with an open queue and a stored callback exits cleanly', () => {
  const source = `
    const { TaskProbe } = require(${JSON.stringify(probePath)});
    const probe = new TaskProbe(() => {});
    probe.postFromThreads(2, 100);
    setImmediate(() => process.exit(7));
  `;
  const child = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8' });
  assert.strictEqual(child.signal, null, child.stderr);
  assert.strictEqual(child.status, 7, child.stderr);
});

test('a queue and a callback held by statics survive environment teardown and process exit', () => {
  // Exit before the pending tasks can run, and after they ran; both with the
  // queue still open when the statics' destructors run.
  for (const when of ['process.exit(3)', 'setImmediate(() => setImmediate(() => process.exit(3)))']) {
    const source = `
      const { holdStaticQueue } = require(${JSON.stringify(probePath)});
      holdStaticQueue(() => {});
      ${when};
    `;
    const child = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8' });
    assert.strictEqual(child.signal, null, child.stderr);
    assert.strictEqual(child.status, 3, child.stderr);
  }
});

test('objects holding a queue and a callback can be collected by the garbage collector', () => {
  // Finalisers run without a JavaScript context, in the middle of whatever
  // allocation triggered the collection; closing the queue and dropping the
  // callback there must not look up the environment.
  const source = `
    const { TaskProbe } = require(${JSON.stringify(probePath)});
    let junk = [];
    for (let i = 0; i < 3000; i++) {
      new TaskProbe(() => {}).postFromThreads(1, 2);
      junk.push(new Array(1000).fill(i));
      if (junk.length > 50) junk = [];
    }
    globalThis.gc();
    setImmediate(() => process.exit(5));
  `;
  const child = spawnSync(process.execPath, ['--expose-gc', '-e', source], { encoding: 'utf8' });
  assert.strictEqual(child.signal, null, child.stderr);
  assert.strictEqual(child.status, 5, child.stderr);
});
