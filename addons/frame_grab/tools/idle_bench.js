#!/usr/bin/env node
'use strict';
// What a capture session costs the host while it waits (not a test):
//
//   node addons/frame_grab/tools/idle_bench.js [--seconds 5] [--platform xcb|offscreen|both] [--threads] [--json]
//
// A node of its own per platform runs one session through the test probe
// add-on (build/addons/qt_probe.node, or $KX_ADDON_QT_PROBE: the capture
// classes and the node/Qt pump of Framegrab.node, without its JavaScript
// binding), driven straight through its first screen's controller, and sits
// idle for the given seconds in each state: Hover, Selected, Annotating (one
// rectangle, ellipse, arrow, line, pen and mosaic stroke), and after OK, when
// the windows are gone and the host keeps the clipboard. For each it prints
// the paints Qt delivered, the host's CPU (user + system, all threads) as a
// share of one core, the wake-ups per second of node's main thread (its
// voluntary context switches) and the pump's turns per second, and on xcb
// the X server's CPU (--threads: which of the host's threads used CPU). Targets: no paint while annotating, at most 0.5 % of a
// core and 10 wake-ups a second in every state.
//
// xcb runs on a private 1920 x 1080 Xvfb, or with FRAMEGRAB_BENCH_XCB=1 on the
// server named by DISPLAY; offscreen on Qt's offscreen platform at 1920 x 1080
// (no clipboard owner there, so its last state says little).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const argv = process.argv.slice(2);
const opt = (name, def) => { const i = argv.indexOf(name); return i >= 0 && i + 1 < argv.length ? argv[i + 1] : def; };
const seconds = Number(opt('--seconds', '5'));
const probePath = process.env.KX_ADDON_QT_PROBE ||
  path.resolve(__dirname, '..', '..', '..', 'build', 'addons', 'qt_probe.node');

const SnipToolTag = { Rect: 3, Ellipse: 4, Arrow: 5, Line: 6, Pen: 8, Mosaic: 9 };

function cpuTicks(pid) {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const rest = f.slice(f.lastIndexOf(')') + 2).split(' ');
    return Number(rest[11]) + Number(rest[12]);  // utime + stime
  } catch { return NaN; }
}

// CPU ticks of each thread of this process, by "tid name".
function threadTicks() {
  const out = {};
  for (const tid of fs.readdirSync('/proc/self/task')) {
    try {
      const f = fs.readFileSync(`/proc/self/task/${tid}/stat`, 'utf8');
      const name = f.slice(f.indexOf('(') + 1, f.lastIndexOf(')'));
      out[`${tid} ${name}`] = cpuTicks(`self/task/${tid}`);
    } catch { /* gone */ }
  }
  return out;
}

function voluntarySwitches(statusPath) {
  try {
    const m = /voluntary_ctxt_switches:\s+(\d+)/.exec(fs.readFileSync(statusPath, 'utf8'));
    return m ? Number(m[1]) : NaN;
  } catch { return NaN; }
}

// ---- the measuring child -------------------------------------------------
async function child() {
  const probe = require(probePath);
  const platform = process.env.FRAMEGRAB_IDLE_PLATFORM;
  const xPid = Number(process.env.FRAMEGRAB_IDLE_XPID || 0);
  const tick = 100;  // USER_HZ on Linux
  if (!probe.start()) { console.log(JSON.stringify({ error: 'no QApplication' })); return; }
  const snapshot = () => ({
    at: process.hrtime.bigint(),
    cpu: process.cpuUsage(),
    main: voluntarySwitches(`/proc/self/task/${process.pid}/status`),
    x: xPid ? cpuTicks(xPid) : NaN,
    threads: threadTicks(),
    ...probe.counters(),
  });
  const results = [];
  const measure = async (state) => {
    const a = snapshot();
    await sleep(seconds * 1000);
    const b = snapshot();
    const wall = Number(b.at - a.at) / 1e9;
    const cpu = (b.cpu.user - a.cpu.user + b.cpu.system - a.cpu.system) / 1e6;
    results.push({
      state,
      seconds: +wall.toFixed(2),
      paints: b.paints - a.paints,
      hostCpuPct: +(100 * cpu / wall).toFixed(3),
      wakeupsPerSec: +((b.main - a.main) / wall).toFixed(1),
      pumpTurnsPerSec: +((b.pumpTurns - a.pumpTurns) / wall).toFixed(1),
      xServerCpuPct: xPid ? +(100 * (b.x - a.x) / tick / wall).toFixed(2) : null,
      // The threads that used CPU in the spell, in ticks of 10 ms.
      busyThreads: Object.entries(b.threads).map(([k, v]) => [k, v - (a.threads[k] || 0)]).filter(([, d]) => d > 0)
        .sort((u, v) => v[1] - u[1]).map(([k, d]) => `${k.split(' ').slice(1).join(' ')}:${d}`).join(' '),
      info: probe.captureInfo(),
    });
  };
  // Lets what the last input asked for be done before the idle spell.
  const settle = () => sleep(1500);

  probe.captureStart(platform === 'offscreen');
  await settle();
  await measure('Hover');
  probe.captureSelect(300, 900, 1500, 250);
  await settle();
  await measure('Selected');
  probe.captureStroke(SnipToolTag.Rect, 320, 880, 420, 780);
  probe.captureStroke(SnipToolTag.Ellipse, 440, 880, 540, 780);
  probe.captureStroke(SnipToolTag.Arrow, 560, 880, 660, 780);
  probe.captureStroke(SnipToolTag.Line, 680, 880, 780, 780);
  probe.captureStroke(SnipToolTag.Pen, 320, 700, 620, 500);
  probe.captureStroke(SnipToolTag.Mosaic, 700, 700, 1400, 300);
  await settle();
  await measure('Annotating');
  probe.captureOk();
  for (let i = 0; i < 100 && probe.captureInfo().result < 0; i++) await sleep(50);
  await settle();
  await measure('after OK');
  let clip = null;
  if (platform === 'xcb' && spawnSync('sh', ['-c', 'command -v xclip']).status === 0) {
    // The idle host still serves the clipboard to another client.
    clip = await new Promise((resolve) => {
      const c = spawn('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-o'], { stdio: ['ignore', 'pipe', 'ignore'] });
      let n = 0; let head = null;
      c.stdout.on('data', (d) => { if (!head) head = d.subarray(0, 8); n += d.length; });
      const t = setTimeout(() => c.kill('SIGKILL'), 10000);
      c.on('exit', (code) => { clearTimeout(t); resolve({ code, bytes: n, png: !!head && head.toString('latin1', 1, 4) === 'PNG' }); });
    });
  }
  probe.captureEnd();
  console.log(JSON.stringify({ platform, results, clip }));
}

// ---- the parent ----------------------------------------------------------
function runChild(env) {
  return new Promise((resolve) => {
    const c = spawn(process.execPath, [__filename, '--child', ...argv],
      { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = ''; let err = '';
    c.stdout.on('data', (d) => { out += d; });
    c.stderr.on('data', (d) => { err += d; });
    const t = setTimeout(() => c.kill('SIGKILL'), (seconds * 4 + 120) * 1000);
    c.on('exit', (code, signal) => {
      clearTimeout(t);
      const line = out.split('\n').reverse().find((l) => l.startsWith('{'));
      resolve(line ? JSON.parse(line) : { error: `child ended ${code ?? signal}`, out, err });
    });
  });
}

async function startXvfb() {
  const { startXvfb: start } = require(path.join(__dirname, '..', 'test', 'xvfb.js'));
  return start({ width: 1920, height: 1080 });
}

async function parent() {
  if (!fs.existsSync(probePath)) {
    console.error(`no probe add-on at ${probePath} (build the kx_qt_probe target, or set KX_ADDON_QT_PROBE)`);
    process.exit(2);
  }
  const which = opt('--platform', 'both');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'framegrab-idle-'));
  fs.chmodSync(home, 0o700);
  const base = { XDG_RUNTIME_DIR: home, NODE_TEST_CONTEXT: '' };
  const runs = [];
  try {
    if (which === 'xcb' || which === 'both') {
      let x = null; let display = process.env.DISPLAY; let xPid = 0;
      if (process.env.FRAMEGRAB_BENCH_XCB !== '1' || !display) {
        x = await startXvfb();
        if (!x) throw new Error('Xvfb did not start');
        display = x.display; xPid = x.pid;
      }
      try {
        runs.push(await runChild({ ...base, DISPLAY: display, QT_QPA_PLATFORM: 'xcb', FRAMEGRAB_IDLE_PLATFORM: 'xcb',
          FRAMEGRAB_IDLE_XPID: String(xPid) }));
      } finally { if (x) await x.stop(); }
    }
    if (which === 'offscreen' || which === 'both') {
      const config = path.join(home, 'screens.json');
      fs.writeFileSync(config, JSON.stringify({ screens: [{ name: 's', x: 0, y: 0, width: 1920, height: 1080,
        logicalDpi: 96, dpr: 1 }] }));
      runs.push(await runChild({ ...base, DISPLAY: '', QT_QPA_PLATFORM: `offscreen:configfile=${config}`,
        FRAMEGRAB_IDLE_PLATFORM: 'offscreen' }));
    }
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
  if (argv.includes('--json')) { console.log(JSON.stringify(runs)); return; }
  for (const r of runs) {
    if (r.error) { console.log(`error: ${r.error}\n${r.err || ''}`); continue; }
    console.log(`${r.platform}: ${seconds} s idle per state`);
    console.log('  state        paints  host CPU  wake-ups/s  pump turns/s  X server CPU');
    for (const s of r.results) {
      console.log(`  ${s.state.padEnd(11)} ${String(s.paints).padStart(7)}  ${s.hostCpuPct.toFixed(2).padStart(6)} %` +
        `  ${s.wakeupsPerSec.toFixed(1).padStart(10)}  ${s.pumpTurnsPerSec.toFixed(1).padStart(12)}` +
        `  ${s.xServerCpuPct === null ? '-' : s.xServerCpuPct.toFixed(2) + ' %'}` +
        (s.state === 'after OK' ? `  (windows ${s.info.windows}, owns clipboard ${s.info.ownsClipboard}, result ${s.info.result})` : ''));
      if (argv.includes('--threads')) console.log(`      threads with CPU (10 ms ticks): ${s.busyThreads || 'none'}`);
    }
    if (r.clip) console.log(`  xclip -o after the idle spell: exit ${r.clip.code}, ${r.clip.bytes} bytes, PNG ${r.clip.png}`);
  }
}

(argv.includes('--child') ? child() : parent()).catch((e) => { console.error(e); process.exit(1); });
