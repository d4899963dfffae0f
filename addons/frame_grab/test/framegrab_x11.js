'use strict';
// The scenarios of framegrab.test.js, run by it in a node of their own inside
// its Xvfb (Qt ends a process whose X server goes away, so the server must
// outlive this process). Sessions are driven with xdotool; the clipboard is
// read back by xclip in an asynchronous child (the add-on serves the clipboard
// from node's loop, so a synchronous child would wait forever).
//
// Keys go through XTEST only (`xdotool key` to the focused window, never
// `--window`): a key sent to a window is a synthetic event once that window
// has lost the focus, and a synthetic release leaves the server holding the
// key, which then repeats into the next session. After each scenario the
// server must hold no key down.
//
// The add-on's diagnostic lines (FRAMEGRAB_LOG=1) go to the file that
// KX_FRAMEGRAB_STDERR names, this process's standard error.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { sleep, assertNoKeyHeld } = require('./xvfb');
const { decodePng } = require('./png');

const have = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;

// framegrab.test.js asks a host that does not exit what still holds it. (A
// signal handler does not hold the loop itself.)
process.on('SIGUSR2', () => {
  process.stderr.write(`host still running, held by: ${process.getActiveResourcesInfo().join(', ')}\n`);
});

function run(cmd, args, env) {
  return new Promise((resolve) => {
    const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    const out = []; let err = '';
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', (code) => resolve({ code, out: Buffer.concat(out), err }));
  });
}

// Records every callback with the time it came; `next` waits for one.
function recorder() {
  const calls = [];
  let wake = null;
  const fn = (...args) => { calls.push(args); if (wake) { wake(); wake = null; } };
  fn.calls = calls;
  fn.next = async (ms = 5000) => {
    const deadline = Date.now() + ms;
    while (calls.length === 0 && Date.now() < deadline) {
      await new Promise((r) => { wake = r; setTimeout(r, 50); });
    }
    return calls[0];
  };
  return fn;
}

test('frameGrab under X', async (t) => {
  const x = { display: process.env.DISPLAY };
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'framegrab-home-'));
  fs.mkdirSync(path.join(home, 'Pictures'));
  const env = { DISPLAY: x.display };
  process.env.DISPLAY = x.display;
  process.env.QT_QPA_PLATFORM = 'xcb';
  process.env.HOME = home;
  process.env.XDG_RUNTIME_DIR = home;
  fs.chmodSync(home, 0o700);
  const xdo = (...args) => run('xdotool', args, env);
  // A key held down for long on a busy machine would repeat into the next
  // session: the server repeats no keys here (the server never resets, so
  // this holds after xset leaves).
  const xset = await run('xset', ['r', 'off'], env);
  assert.strictEqual(xset.code, 0, xset.err);
  // Each scenario, then the check that it left no key down.
  const scenario = (name, fn) => t.test(name, async () => {
    let failure = null;
    try { await fn(); } catch (e) { failure = e; }
    try { assertNoKeyHeld(x.display, `after "${name}"`); } catch (e) { failure = failure || e; }
    if (failure) throw failure;
  });
  // The add-on's diagnostic lines written since `from` (a byte offset).
  const logPath = process.env.KX_FRAMEGRAB_STDERR;
  assert.ok(logPath && process.env.FRAMEGRAB_LOG === '1', 'run by framegrab.test.js, with the add-on\'s log');
  const logSize = () => fs.statSync(logPath).size;
  const logSince = (from) => fs.readFileSync(logPath).subarray(from).toString('utf8');
  const addon = require(process.env.KX_ADDON_FRAMEGRAB);
  const fg = addon.frameGrab;
  // Wait until the capture windows are up (the pointer's window is ours).
  const settle = () => sleep(400);

  try {
    await scenario('exports one ready object with six methods that never throw', () => {
      assert.deepStrictEqual(Object.keys(addon), ['frameGrab']);
      assert.strictEqual(fg.constructor.name, 'frameGrab');
      assert.deepStrictEqual(
        Object.getOwnPropertyNames(Object.getPrototypeOf(fg)).filter((n) => n !== 'constructor'),
        ['startScreenShot', 'setBundlePath', 'canRecordScreen', 'openSetting', 'tryGetRecordPermissions',
          'terminationScreenShot']);
      const other = fg.constructor();  // without new: a fresh instance
      assert.notStrictEqual(other, fg);
      assert.strictEqual(typeof other.startScreenShot, 'function');
      assert.strictEqual(fg.canRecordScreen(), true);
      assert.strictEqual(fg.setBundlePath(1), undefined);
      assert.strictEqual(fg.setBundlePath(), undefined);
      assert.strictEqual(fg.setBundlePath(process.env.KX_FRAMEGRAB_BUNDLE), undefined);
      assert.strictEqual(fg.openSetting(), undefined);
      assert.strictEqual(fg.tryGetRecordPermissions(), undefined);
      assert.strictEqual(fg.terminationScreenShot(), undefined);
      assert.strictEqual(fg.startScreenShot(), undefined);  // no argument: nothing starts
    });

    await scenario('drag then Return: true once and the selection as PNG on the clipboard', async () => {
      const cb = recorder();
      fg.startScreenShot(cb);
      assert.strictEqual(cb.calls.length, 0);
      await settle();
      await xdo('mousemove', '100', '100', 'mousedown', '1');
      await xdo('mousemove', '200', '180');
      await xdo('mousemove', '300', '250');
      await xdo('mouseup', '1');
      await sleep(100);
      await xdo('key', 'Return');
      assert.deepStrictEqual(await cb.next(), [true]);
      await sleep(300);
      assert.strictEqual(cb.calls.length, 1);
      const clip = await run('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-o'], env);
      assert.strictEqual(clip.code, 0, clip.err);
      const png = decodePng(clip.out);
      // (100,100)-(300,250) spans 201 x 151 points; the grab is inset by 2.
      assert.deepStrictEqual([png.width, png.height], [197, 147]);
    });

    await scenario('typed text and a drawn line reach the clipboard image', async () => {
      const cb = recorder();
      fg.startScreenShot(cb);
      await settle();
      await xdo('mousemove', '100', '100', 'mousedown', '1');
      await xdo('mousemove', '300', '250');
      await xdo('mouseup', '1');
      await sleep(100);
      await xdo('mousemove', '115', '282', 'click', '1');  // the line tool (x 94 to 136 on the bar)
      await xdo('mousemove', '110', '240', 'mousedown', '1');
      await xdo('mousemove', '200', '240');
      await xdo('mousemove', '290', '240');
      await xdo('mouseup', '1');
      await xdo('mousemove', '283', '282', 'click', '1');  // the text tool
      await xdo('mousemove', '120', '110', 'click', '1');
      await sleep(100);
      await xdo('type', '--delay', '20', 'MMMM');
      await xdo('key', 'Escape');  // stays in the box
      await sleep(100);
      assert.strictEqual(cb.calls.length, 0);
      await xdo('mousemove', '471', '282', 'click', '1');  // OK
      assert.deepStrictEqual(await cb.next(), [true]);
      const clip = await run('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-o'], env);
      const png = decodePng(clip.out);
      assert.deepStrictEqual([png.width, png.height], [197, 147]);
      const red = (x, y) => { const p = png.pixel(x, y); return (p >> 16) > 150 && ((p >> 8) & 255) < 120; };
      // The line at X row 240 is row 240 - 102 of the grab; the text's box starts at (120, 110).
      assert.ok(red(100, 138) || red(100, 137) || red(100, 139), 'the line is drawn');
      let textPixels = 0;
      for (let y = 8; y < 36; y++) for (let x = 18; x < 90; x++) if (red(x, y)) textPixels++;
      assert.ok(textPixels > 20, `typed text is drawn (${textPixels} pixels)`);
    });

    await scenario('Esc and a right click: false once, never synchronously', async () => {
      for (const end of [['key', 'Escape'], ['click', '3']]) {
        const cb = recorder();
        fg.startScreenShot(cb);
        await settle();
        await xdo('mousemove', '640', '400');
        await xdo(...end);
        assert.deepStrictEqual(await cb.next(), [false], end.join(' '));
        await sleep(200);
        assert.strictEqual(cb.calls.length, 1);
      }
    });

    await scenario('a non-function runs a session that reports nothing; a new start ends the old silently', async () => {
      const f1 = recorder();
      fg.startScreenShot(42);
      await settle();
      fg.startScreenShot(f1);
      await settle();
      const f2 = recorder();
      fg.startScreenShot(f2);
      await settle();
      await xdo('key', 'Escape');
      assert.deepStrictEqual(await f2.next(), [false]);
      await sleep(300);
      assert.strictEqual(f1.calls.length, 0);
      assert.strictEqual(f2.calls.length, 1);
    });

    await scenario('two objects share one session: the latest start wins and reports once, to its own callback',
      async () => {
        // A is the exported object, B a fresh instance; each case ends with Esc.
        const cases = [
          { name: 'A starts, then B', steps: (o, f) => { o.a.startScreenShot(f.a); o.b.startScreenShot(f.b); },
            want: { a: [], b: [[false]] } },
          { name: 'A, B, then A again with another callback',
            steps: (o, f) => { o.a.startScreenShot(f.a); o.b.startScreenShot(f.b); o.a.startScreenShot(f.a2); },
            want: { a: [], b: [], a2: [[false]] } },
          { name: 'A, B, then A terminates: A has no session left, B\'s goes on',
            steps: (o, f) => { o.a.startScreenShot(f.a); o.b.startScreenShot(f.b); o.a.terminationScreenShot(); },
            want: { a: [], b: [[false]] } },
          { name: 'A starts, B terminates: A\'s session and callback stay',
            steps: (o, f) => { o.a.startScreenShot(f.a); o.b.terminationScreenShot(); },
            want: { a: [[false]], b: [] } },
          { name: 'B, A, then B is collected: its end takes nothing of A\'s',
            steps: (o, f) => { o.b.startScreenShot(f.b); o.a.startScreenShot(f.a); o.b = null; global.gc(); },
            want: { a: [[false]], b: [] } },
        ];
        for (const c of cases) {
          const f = { a: recorder(), a2: recorder(), b: recorder() };
          const o = { a: fg, b: fg.constructor() };
          c.steps(o, f);
          await settle();
          await xdo('mousemove', '640', '400');
          await xdo('key', 'Escape');
          const expected = Object.entries(c.want).find(([, calls]) => calls.length > 0);
          if (expected) await f[expected[0]].next();
          // A session left over from an earlier start would end here.
          await sleep(200);
          await xdo('key', 'Escape');
          await sleep(300);
          const got = {};
          for (const k of Object.keys(c.want)) got[k] = f[k].calls;
          assert.deepStrictEqual(got, c.want, c.name);
        }
      });

    await scenario('terminationScreenShot ends the session and nothing is reported', async () => {
      const cb = recorder();
      fg.startScreenShot(cb);
      await settle();
      fg.terminationScreenShot();
      await sleep(400);
      assert.strictEqual(cb.calls.length, 0);
      // The windows are gone: Esc reaches no session.
      await xdo('key', 'Escape');
      await sleep(200);
      assert.strictEqual(cb.calls.length, 0);
    });
    await scenario('save: true while the dialog is open; accept writes the clipboard\'s PNG, cancel writes nothing',
      async () => {
        const pictures = path.join(home, 'Pictures');
        const saveOnce = async () => {
          const cb = recorder();
          fg.startScreenShot(cb);
          await settle();
          await xdo('mousemove', '100', '100', 'mousedown', '1');
          await xdo('mousemove', '300', '250');
          await xdo('mouseup', '1');
          await sleep(100);
          // The bar lies under the selection, its right edge at x 506 (no room left of 0).
          await xdo('mousemove', '387', '282', 'click', '1');
          assert.deepStrictEqual(await cb.next(), [true]);
          let dialog = '';
          for (let i = 0; i < 50 && !dialog; i++) {
            const r = await xdo('search', '--onlyvisible', '--name', '保存图片');
            dialog = r.out.toString().trim().split('\n')[0];
            if (!dialog) await sleep(100);
          }
          assert.ok(dialog, 'the save dialog is shown');
          return dialog;
        };
        const shown = async () => (await xdo('search', '--onlyvisible', '--name', '保存图片')).out.toString().trim();
        const before = fs.readdirSync(pictures);
        let dialog = await saveOnce();
        await xdo('windowfocus', '--sync', dialog);
        await sleep(200);  // the dialog's focus reaches Qt before the key does
        await xdo('key', 'Return');
        let files = [];
        for (let i = 0; i < 50 && files.length === 0; i++) {
          await sleep(100);
          files = fs.readdirSync(pictures).filter((n) => !before.includes(n));
        }
        assert.strictEqual(files.length, 1);
        assert.match(files[0], /^图片\d{14}\.png$/);
        const saved = decodePng(fs.readFileSync(path.join(pictures, files[0])));
        const clip = await run('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-o'], env);
        const onClipboard = decodePng(clip.out);
        assert.deepStrictEqual([saved.width, saved.height], [197, 147]);
        assert.ok(saved.data.equals(onClipboard.data), 'the saved PNG holds the clipboard\'s image');
        // Cancel: no file.
        const after = fs.readdirSync(pictures);
        dialog = await saveOnce();
        await xdo('windowfocus', '--sync', dialog);
        await sleep(200);
        await xdo('key', 'Escape');
        for (let i = 0; i < 100 && await shown(); i++) await sleep(50);
        assert.strictEqual(await shown(), '', 'Escape closes the dialog');
        await sleep(500);
        assert.deepStrictEqual(fs.readdirSync(pictures), after);
      });

    // A session ended by a change of screens reports false as Esc does, so
    // the log tells them apart: the tool ending a session itself finds no
    // image ("图片为空") before "完成截屏" (on a change of screens, or on a
    // silent end, which these scenarios do not make), while Esc and a right
    // click end it through the exit notice and leave their own lines.
    const endedByTheChange = (from) => {
      const lines = logSince(from);
      assert.match(lines, /framegrab: 图片为空\nframegrab: 完成截屏\n/, `ended by the change:\n${lines}`);
      assert.doesNotMatch(lines, /kVK_|ErightMouseDown/, `no key or click ended it:\n${lines}`);
    };

    await scenario('a change of the current desktop during a session ends it with false', async () => {
      const cb = recorder();
      const from = logSize();
      fg.startScreenShot(cb);
      await settle();
      assert.strictEqual(cb.calls.length, 0, 'the session runs until the change');
      const r = await run('xprop', ['-root', '-f', '_NET_CURRENT_DESKTOP', '32c', '-set', '_NET_CURRENT_DESKTOP', '1'],
        env);
      assert.strictEqual(r.code, 0, r.err);
      assert.deepStrictEqual(await cb.next(3000), [false]);
      endedByTheChange(from);
    });

    await scenario('a monitor change during a session ends it with false', async () => {
      const cb = recorder();
      const from = logSize();
      fg.startScreenShot(cb);
      await settle();
      assert.strictEqual(cb.calls.length, 0, 'the session runs until the change');
      const r = await run('xrandr', ['--setmonitor', 'kx-half', '640/170x800/230+0+0', 'none'], env);
      assert.strictEqual(r.code, 0, r.err);
      assert.deepStrictEqual(await cb.next(3000), [false]);
      endedByTheChange(from);
    });
  } finally {
    fg.terminationScreenShot();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
