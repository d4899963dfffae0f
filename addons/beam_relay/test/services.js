'use strict';
// The services a real cast needs, for the add-on's tests: a private Xvfb
// screen, a private PulseAudio daemon with the loopback sink "Cast Audio",
// and the reference receiver (tools/receiver) with its line commands. Each is
// started by the test and stopped by its pid.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const SOURCE = process.env.KX_SOURCE_DIR || path.join(__dirname, '..', '..', '..');
const PYTHON = process.env.KX_SYSTEM_PYTHON || '/usr/bin/python3';

// The services run without the sanitizer runtime that sanitizer builds
// preload into node for the instrumented add-on.
function plainEnv(extra = {}) {
  const env = { ...process.env, ...extra };
  delete env.LD_PRELOAD;
  return env;
}

function which(cmd) {
  const r = spawnSync('sh', ['-c', `command -v ${cmd}`], { encoding: 'utf8' });
  return r.status === 0;
}

function later(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function startXvfb(width = 640, height = 360) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp',
    '-noreset'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'], env: plainEnv() });
  const display = await new Promise((resolve, reject) => {
    let data = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 20000);
    child.stdio[3].on('data', (chunk) => {
      data += chunk;
      if (data.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${data.trim()}`);
      }
    });
    child.on('exit', () => reject(new Error('Xvfb ended')));
  });
  return {
    display,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
    },
  };
}

async function startPulse(dir) {
  const root = path.join(dir, 'pulse');
  fs.mkdirSync(path.join(root, 'home'), { recursive: true });
  fs.mkdirSync(path.join(root, 'runtime'), { recursive: true, mode: 0o700 });
  const sock = path.join(root, 'native');
  fs.writeFileSync(path.join(root, 'min.pa'), [
    `load-module module-native-protocol-unix socket=${sock} auth-anonymous=1`,
    'load-module module-null-sink sink_name=speakers sink_properties="device.description=\'Built-in Output\'"',
    'load-module module-null-sink sink_name=kx_cast_audio sink_properties="device.description=\'Cast Audio\'"',
    'set-default-sink speakers', ''].join('\n'));
  const env = plainEnv({
    HOME: path.join(root, 'home'), XDG_RUNTIME_DIR: path.join(root, 'runtime'),
    XDG_CONFIG_HOME: path.join(root, 'home'), PULSE_STATE_PATH: path.join(root, 'state'),
  });
  const child = spawn('pulseaudio', ['-n', '-F', path.join(root, 'min.pa'), '--exit-idle-time=-1', '--daemonize=no',
    '--use-pid-file=no', '--disable-shm=yes'], { env, stdio: 'ignore' });
  for (let i = 0; i < 200 && !fs.existsSync(sock) && child.exitCode === null; ++i) await later(50);
  if (!fs.existsSync(sock)) {
    child.kill('SIGKILL');
    throw new Error('PulseAudio did not start');
  }
  return {
    server: `unix:${sock}`,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
    },
  };
}

// The reference receiver on a given port (0: any). Resolves once it listens,
// or with null when it could not (the port was taken).
function startReceiver(port, outDir, extra = []) {
  const args = ['-m', 'corvex_receiver', '--port', String(port), '--exit-with-stdin'];
  if (outDir) args.push('--stream-out', outDir);
  const child = spawn(PYTHON, [...args, ...extra], {
    cwd: path.join(SOURCE, 'tools', 'receiver'),
    env: plainEnv({ PYTHONDONTWRITEBYTECODE: '1' }),
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const events = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let ev;
    try { ev = JSON.parse(line); } catch { return; }
    events.push(ev);
    for (const w of waiters.slice()) w();
  });
  const rx = {
    port: 0,
    events,
    count: (name) => events.filter((e) => e.event === name).length,
    send(line) { child.stdin.write(`${line}\n`); },
    waitFor(name, n = 1, ms = 20000, pred = () => true) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const got = events.filter((e) => e.event === name && pred(e));
          if (got.length >= n) {
            waiters.splice(waiters.indexOf(check), 1);
            clearTimeout(timer);
            resolve(got[n - 1]);
          }
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(check), 1);
          reject(new Error(`no ${name} event; saw ${events.map((e) => e.event).join(',')}`));
        }, ms);
        waiters.push(check);
        check();
      });
    },
    async stop() {
      if (child.exitCode === null) {
        child.stdin.end();
        const t = setTimeout(() => child.kill('SIGKILL'), 20000);
        await new Promise((r) => child.once('exit', r));
        clearTimeout(t);
      }
    },
  };
  return new Promise((resolve) => {
    child.once('exit', () => resolve(null));
    rx.waitFor('listening', 1, 20000).then((ev) => {
      rx.port = ev.port;
      resolve(rx);
    }, () => resolve(null));
  });
}

// The cast-service stand-in (tools/receiver/http_stub.py) on a free port.
function startHttpStub() {
  const child = spawn(PYTHON, [path.join(SOURCE, 'tools', 'receiver', 'http_stub.py'), '--port', '0'],
    { stdio: ['ignore', 'pipe', 'inherit'], env: plainEnv({ PYTHONDONTWRITEBYTECODE: '1' }) });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the HTTP stub did not start')), 20000);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^PORT (\d+)/.exec(line);
      if (!m) return;
      clearTimeout(timer);
      resolve({
        port: Number(m[1]),
        async stop() {
          if (child.exitCode === null) {
            child.kill('SIGTERM');
            await new Promise((r) => child.once('exit', r));
          }
        },
      });
    });
  });
}

// A receiver on a port the six-digit cast code can name (50000-50050).
async function startCodeReceiver(outDir, extra = []) {
  const start = Math.floor(Math.random() * 51);
  for (let i = 0; i < 51; ++i) {
    const rx = await startReceiver(50000 + ((start + i) % 51), outDir, extra);
    if (rx) return rx;
  }
  throw new Error('no free port in 50000-50050 for the receiver');
}

function sixDigitCode(port, hostPart = 1) {
  return String(hostPart + 256 * (port - 50000)).padStart(6, '0');
}

// A settings folder in which the framework's "en0" is the loopback.
function privateSettings(dir) {
  const home = path.join(dir, 'home');
  fs.mkdirSync(path.join(home, 'KXDeskbeam'), { recursive: true });
  fs.writeFileSync(path.join(home, 'KXDeskbeam', 'com.quandel.KXDeskbeamWork.plist'),
    '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>' +
    '<key>interfaceName.en0</key><string>lo</string></dict></plist>\n');
  return { HOME: home, XDG_CONFIG_HOME: home };
}

module.exports = {
  which, later, startXvfb, startHttpStub, startPulse, startReceiver, startCodeReceiver, sixDigitCode, privateSettings, SOURCE, PYTHON,
};
