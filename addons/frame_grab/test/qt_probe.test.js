'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const { startXvfb } = require('./xvfb');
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
