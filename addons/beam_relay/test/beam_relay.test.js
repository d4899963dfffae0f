'use strict';
// beamRelay: argument checks, values, receivers, callbacks and two objects.
// Each scenario runs in a child process (scenarios.js) with a private
// settings and home folder.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const services = require('./services');

const addonPath = process.env.KX_ADDON_BEAM_RELAY;
const scenarios = path.join(__dirname, 'scenarios.js');

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kx-beam-relay-'));
test.after(() => fs.rmSync(home, { recursive: true, force: true }));

function run(name, { gc = false, env = {}, args: extra = [] } = {}) {
  const args = [...(gc ? ['--expose-gc'] : []), scenarios, name, addonPath, ...extra];
  const r = spawnSync(process.execPath, args, {
    encoding: 'utf8',
    timeout: 90000,
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: home, DISPLAY: '', ...env },
  });
  assert.strictEqual(r.status, 0, `status ${r.status}\n--- stdout\n${r.stdout}\n--- stderr\n${r.stderr}`);
  assert.match(r.stdout, new RegExp(`${name}: ok`));
}

test('every method checks its arguments before doing anything', () => run('arguments'));
test('return types and round trips', () => run('values'));
test('receiver objects both ways', () => run('receivers'));
test('two stops before the first completes: both reach the callback stored last', () => run('stops'));
test('collecting an older object leaves the live one its completions', () => run('twoObjects', { gc: true }));
test('the cast service: an unknown code, the lookup and a refused login through their callbacks',
  () => run('castService'));

test('a real cast by code to the reference receiver: events, occupy, stop, a dropped receiver, an older object collected', async (t) => {
  if (!services.which('Xvfb') || !services.which('pulseaudio')) {
    t.skip('Xvfb or pulseaudio missing');
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kx-beam-cast-'));
  let xvfb = null;
  let pulse = null;
  try {
    xvfb = await services.startXvfb();
    pulse = await services.startPulse(dir);
    const env = { ...services.privateSettings(dir), DISPLAY: xvfb.display, PULSE_SERVER: pulse.server };
    await new Promise((resolve) => setImmediate(resolve));
    const r = await new Promise((resolve) => {
      const { spawn } = require('node:child_process');
      const child = spawn(process.execPath,
        ['--expose-gc', scenarios, 'realCast', addonPath, path.join(dir, 'streams')],
        { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (d) => { stdout += d; });
      child.stderr.on('data', (d) => { stderr += d; });
      const timer = setTimeout(() => child.kill('SIGKILL'), 150000);
      child.on('exit', (status) => { clearTimeout(timer); resolve({ status, stdout, stderr }); });
    });
    assert.strictEqual(r.status, 0, `status ${r.status}\n--- stdout\n${r.stdout}\n--- stderr\n${r.stderr}`);
    assert.match(r.stdout, /realCast: ok/);
  } finally {
    if (pulse) await pulse.stop();
    if (xvfb) await xvfb.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
