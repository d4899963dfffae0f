'use strict';
// An Xvfb of the test's own, stopped by its pid, and what the X tests check
// of it afterwards.
//
// The server picks a free display number itself and writes it to a pipe
// (-displayfd), which it does once it accepts clients: no number can be lost
// to another server in between. It runs with -noreset: without it the server
// resets whenever its last client leaves, which undoes settings made by a
// short-lived client (`xset r off`) and refuses a connection made during the
// reset (Qt aborts the process it runs in on a refused connection).
const { spawn, spawnSync } = require('node:child_process');

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

async function startXvfb({ width = 1280, height = 800 } = {}) {
  if (spawnSync('sh', ['-c', 'command -v Xvfb']).status !== 0) return null;
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp',
    '-noreset'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let exited = proc.exitCode !== null;
  const gone = new Promise((resolve) => proc.on('exit', () => { exited = true; resolve(); }));
  const number = await new Promise((resolve) => {
    let data = '';
    // A server that cannot start exits; one that hangs is given up on.
    const timer = setTimeout(() => resolve(null), 30000);
    proc.stdio[3].on('data', (chunk) => {
      data += chunk;
      if (data.includes('\n')) { clearTimeout(timer); resolve(data.trim()); }
    });
    proc.stdio[3].on('error', () => {});
    gone.then(() => { clearTimeout(timer); resolve(null); });
  });
  proc.stdio[3].destroy();
  const stop = async () => {
    if (exited) return;
    proc.kill('SIGTERM');
    // The server takes over a second to exit; one that does not is killed.
    const killer = setTimeout(() => { if (!exited) proc.kill('SIGKILL'); }, 10000);
    await gone;
    clearTimeout(killer);
  };
  if (!number || !/^\d+$/.test(number)) {
    await stop();
    return null;
  }
  return { display: `:${number}`, pid: proc.pid, stop };
}

// The keys the server of `display` holds down, by name (x_keys_down, built
// beside the add-ons). A key left down repeats into whatever runs next.
function keysDown(display) {
  const tool = process.env.KX_X_KEYS_DOWN;
  if (!tool) throw new Error('KX_X_KEYS_DOWN does not name the x_keys_down tool');
  const r = spawnSync(tool, [], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`x_keys_down failed on ${display}: ${r.stderr || r.error}`);
  return r.stdout.split('\n').filter(Boolean);
}

// Fails naming the keys the server holds down; releases them first (through
// XTEST, as a real release), so that one fault does not spread to the tests
// after it.
function assertNoKeyHeld(display, when) {
  const held = keysDown(display);
  if (held.length === 0) return;
  for (const key of held) {
    spawnSync('xdotool', ['keyup', key], { env: { ...process.env, DISPLAY: display } });
  }
  throw new Error(`the X server still holds ${held.join(', ')} down ${when}`);
}

module.exports = { startXvfb, sleep, keysDown, assertNoKeyHeld };
