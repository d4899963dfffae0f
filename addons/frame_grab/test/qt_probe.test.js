'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const { startXvfb, assertNoKeyHeld } = require('./xvfb');
const { decodePng } = require('./png');

const probePath = process.env.KX_ADDON_QT_PROBE;

// Runs a script in a fresh node whose only work is the probe; resolves with
// its exit status and output once it has exited by itself.
// The limit is for a host that never exits; Qt's start-up alone can take
// many seconds under a full parallel test run.
function runChild(script, env, timeoutMs = 90000) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', script, probePath],
      { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = ''; let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal, out, err }); });
  });
}

test('Qt inside node under X: a window is shown, closed, and the idle host exits', async (t) => {
  const x = await startXvfb();
  if (!x) { t.skip('Xvfb not available'); return; }
  try {
    const script = `
      const p = require(process.argv[1]);
      console.log('start', p.start());
      p.showWindow(60, (shown) => { console.log('closed', shown); });
      const png = p.encodePng(37, 21);
      console.log('png', png.toString('base64'));`;
    const r = await runChild(script, { DISPLAY: x.display, QT_QPA_PLATFORM: 'xcb' });
    assert.strictEqual(r.signal, null, `the host did not exit by itself: ${r.err}`);
    assert.strictEqual(r.code, 0, r.err);
    assert.match(r.out, /start true/);
    assert.match(r.out, /closed true/);
    const png = decodePng(Buffer.from(/png (\S+)/.exec(r.out)[1], 'base64'));
    assert.strictEqual(png.width, 37);
    assert.strictEqual(png.height, 21);
    for (const [px, py] of [[0, 0], [36, 20], [10, 5]]) {
      assert.strictEqual(png.pixel(px, py), (px << 16) | (py << 8) | ((px * 7 + py * 13) & 255));
    }
  } finally {
    await x.stop();
  }
});

test('without a display no QApplication is made and the host still exits', async () => {
  const env = { DISPLAY: '', QT_QPA_PLATFORM: '' };
  const r = await runChild(`const p = require(process.argv[1]); console.log('start', p.start());
    console.log('png', p.encodePng(4, 4) === undefined);`, env);
  assert.strictEqual(r.code, 0, r.err);
  assert.match(r.out, /start false/);
  assert.match(r.out, /png true/);
});

test('the pump sleeps while Qt waits, and wakes for X input and for another client\'s clipboard request',
  async (t) => {
    const have = (tool) => require('node:child_process').spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;
    if (!have('xdotool') || !have('xclip')) { t.skip('xdotool or xclip missing'); return; }
    const x = await startXvfb({ width: 1280, height: 800 });
    if (!x) { t.skip('Xvfb not available'); return; }
    try {
      // Idle spells are counted in pump turns, not timed: a pump that polls
      // turns hundreds of times in one; one that sleeps, not at all.
      const script = `
        const { spawn } = require('node:child_process');
        const p = require(process.argv[1]);
        const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
        const turns = () => p.counters().pumpTurns;
        async function until(cond, what) {
          for (let i = 0; i < 400 && !cond(); i++) await sleep(50);
          if (!cond()) throw new Error('never: ' + what);
        }
        // Lets Qt finish what it was asked (turns stop), then counts an idle spell.
        async function idleTurns() {
          for (let i = 0, last = -1; i < 100; i++) {
            const now = turns();
            if (now === last) break;
            last = now;
            await sleep(300);
          }
          const before = turns();
          await sleep(1000);
          return turns() - before;
        }
        const run = (cmd, args) => new Promise((resolve) => {
          const c = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'ignore'] });
          const out = [];
          c.stdout.on('data', (d) => out.push(d));
          c.on('exit', (code) => resolve({ code, out: Buffer.concat(out) }));
        });
        (async () => {
          console.log('start', p.start());
          p.captureStart(false);
          await until(() => p.captureInfo().windows, 'windows shown');
          p.captureSelect(100, 700, 500, 400);
          console.log('state', p.captureInfo().state);
          console.log('selected idle turns', await idleTurns());
          await run('xdotool', ['key', 'Escape']);
          await until(() => p.captureInfo().result === 0, 'Esc ends the session');
          console.log('escape result', p.captureInfo().result);
          p.captureStart(false);
          await until(() => p.captureInfo().windows, 'windows shown again');
          p.captureSelect(100, 700, 500, 400);
          p.captureOk();
          await until(() => p.captureInfo().result === 1, 'OK ends the session');
          console.log('clipboard', p.captureInfo().ownsClipboard, 'windows', p.captureInfo().windows);
          console.log('after OK idle turns', await idleTurns());
          console.log('window deleted', p.captureInfo().windowDeleted);
          const clip = await run('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-o']);
          console.log('xclip', clip.code, clip.out.subarray(1, 4).toString('latin1'));
          // A session ended from the host's side, outside every Qt event: its
          // windows are deleted later all the same, and the pump rests after.
          p.captureStart(false);
          await until(() => p.captureInfo().windows, 'windows shown a third time');
          p.captureEnd();
          console.log('ended idle turns', await idleTurns());
          console.log('ended window deleted', p.captureInfo().windowDeleted);
          process.exit(0);
        })().catch((e) => { console.log('error', e.message); process.exit(1); });`;
      const r = await runChild(script, { DISPLAY: x.display, QT_QPA_PLATFORM: 'xcb' }, 120000);
      assert.strictEqual(r.code, 0, r.out + r.err);
      assert.match(r.out, /start true/);
      assert.match(r.out, /state 4/);  // Selected
      assert.match(r.out, /escape result 0/);
      assert.match(r.out, /clipboard true windows false/);
      assert.match(r.out, /xclip 0 PNG/);
      assert.match(r.out, /window deleted true/);  // the deferred delete ran
      const idle = (what) => Number(new RegExp(`${what} idle turns (\\d+)`).exec(r.out)[1]);
      assert.ok(idle('selected') <= 2, `the pump turned ${idle('selected')} times in an idle second (Selected)`);
      assert.ok(idle('after OK') <= 2, `the pump turned ${idle('after OK')} times in an idle second (after OK)`);
      assert.match(r.out, /ended window deleted true/);
      assert.ok(idle('ended') <= 2, `the pump turned ${idle('ended')} times in an idle second (ended from the host)`);
      assertNoKeyHeld(x.display, 'after the session ended by Esc');
    } finally {
      await x.stop();
    }
  });
