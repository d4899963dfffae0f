'use strict';
// Framegrab.node end to end under an Xvfb of the test's own. The scenarios run
// in a node of their own (framegrab_x11.js), which must also exit by itself
// once its sessions are over: an idle host is never held by the add-on.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { startXvfb, assertNoKeyHeld } = require('./xvfb');

const have = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;

test('frameGrab sessions under X, and the host exits when idle', async (t) => {
  if (!have('Xvfb') || !have('xdotool') || !have('xclip')) { t.skip('Xvfb, xdotool or xclip missing'); return; }
  const x = await startXvfb({ width: 1280, height: 800 });
  if (!x) { t.skip('Xvfb did not start'); return; }
  // A plain node run of the scenarios, not a nested test run. Its standard
  // error, with the add-on's diagnostic lines, goes to a file the scenarios
  // read back.
  const childEnv = { ...process.env };
  delete childEnv.NODE_TEST_CONTEXT;
  const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'framegrab-log-'));
  const logPath = path.join(logDir, 'stderr.log');
  const logFd = fs.openSync(logPath, 'w');
  try {
    const r = await new Promise((resolve) => {
      const child = spawn(process.execPath, ['--expose-gc', path.join(__dirname, 'framegrab_x11.js')],
        { env: { ...childEnv, DISPLAY: x.display, FRAMEGRAB_LOG: '1', KX_FRAMEGRAB_STDERR: logPath },
          stdio: ['ignore', 'pipe', logFd] });
      let out = '';
      child.stdout.on('data', (d) => { out += d; });
      // The scenarios take about half a minute on an idle machine and three
      // times that under a full parallel test run; only a host that never
      // exits should reach this. It is asked first what still holds it.
      const timer = setTimeout(() => {
        child.kill('SIGUSR2');
        setTimeout(() => child.kill('SIGKILL'), 2000);
      }, 240000);
      child.on('exit', (code, signal) => {
        clearTimeout(timer);
        resolve({ code, signal, out: `${out}\n--- standard error ---\n${fs.readFileSync(logPath, 'utf8')}` });
      });
    });
    assert.strictEqual(r.signal, null, `the host did not exit by itself:\n${r.out}`);
    assert.strictEqual(r.code, 0, r.out);
    assert.match(r.out, /# fail 0/);
    assertNoKeyHeld(x.display, 'after the scenarios');
  } finally {
    fs.closeSync(logFd);
    fs.rmSync(logDir, { recursive: true, force: true });
    await x.stop();
  }
});

test('without a display: canRecordScreen is false and a start reports false in a later turn', async () => {
  const childEnv = { ...process.env, DISPLAY: '', QT_QPA_PLATFORM: '' };
  delete childEnv.NODE_TEST_CONTEXT;
  const script = `
    const { frameGrab } = require(process.env.KX_ADDON_FRAMEGRAB);
    let sync = true;
    console.log('can', frameGrab.canRecordScreen());
    frameGrab.startScreenShot((ok) => console.log('result', ok, sync ? 'sync' : 'later'));
    sync = false;`;
  const r = await new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', script], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 90000);  // a host that never exits; Qt starts slowly on a loaded machine
    child.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal, out }); });
  });
  assert.strictEqual(r.signal, null, r.out);
  assert.strictEqual(r.code, 0, r.out);
  assert.match(r.out, /can false/);
  assert.match(r.out, /result false later/);
});

test('a host that exits in the middle of a session goes down cleanly', async (t) => {
  if (!have('Xvfb')) { t.skip('Xvfb missing'); return; }
  const x = await startXvfb({ width: 800, height: 600 });
  if (!x) { t.skip('Xvfb did not start'); return; }
  const childEnv = { ...process.env, DISPLAY: x.display, QT_QPA_PLATFORM: 'xcb' };
  delete childEnv.NODE_TEST_CONTEXT;
  try {
    const script = `
      const { frameGrab } = require(process.env.KX_ADDON_FRAMEGRAB);
      frameGrab.startScreenShot(() => console.log('reported'));
      setTimeout(() => { console.log('exiting'); process.exit(0); }, 300);`;
    const r = await new Promise((resolve) => {
      const child = spawn(process.execPath, ['-e', script], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      child.stdout.on('data', (d) => { out += d; });
      child.stderr.on('data', (d) => { out += d; });
      const timer = setTimeout(() => child.kill('SIGKILL'), 90000);  // a host that never exits; Qt starts slowly on a loaded machine
      child.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal, out }); });
    });
    assert.strictEqual(r.signal, null, r.out);
    assert.strictEqual(r.code, 0, r.out);
    assert.match(r.out, /exiting/);
    assert.doesNotMatch(r.out, /reported/);
  } finally {
    await x.stop();
  }
});

test('a session ended by another object\'s start leaves nothing that holds the host', async (t) => {
  if (!have('Xvfb')) { t.skip('Xvfb missing'); return; }
  const x = await startXvfb({ width: 800, height: 600 });
  if (!x) { t.skip('Xvfb did not start'); return; }
  const childEnv = { ...process.env, DISPLAY: x.display, QT_QPA_PLATFORM: 'xcb' };
  delete childEnv.NODE_TEST_CONTEXT;
  try {
    // The exported object is never collected: its queue must close by itself.
    const script = `
      const { frameGrab: a } = require(process.env.KX_ADDON_FRAMEGRAB);
      const b = a.constructor();
      a.startScreenShot(() => console.log('a reported'));
      b.startScreenShot(() => console.log('b reported'));
      setTimeout(() => { b.terminationScreenShot(); console.log('terminated'); }, 300);`;
    const r = await new Promise((resolve) => {
      const child = spawn(process.execPath, ['-e', script], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      child.stdout.on('data', (d) => { out += d; });
      child.stderr.on('data', (d) => { out += d; });
      const timer = setTimeout(() => child.kill('SIGKILL'), 90000);  // a host that never exits
      child.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal, out }); });
    });
    assert.strictEqual(r.signal, null, `the host did not exit by itself:\n${r.out}`);
    assert.strictEqual(r.code, 0, r.out);
    assert.match(r.out, /terminated/);
    assert.doesNotMatch(r.out, /reported/);
  } finally {
    await x.stop();
  }
});
