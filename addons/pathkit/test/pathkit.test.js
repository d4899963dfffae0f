'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const addonPath = process.env.KX_ADDON_PATHKIT;
const addon = require(addonPath);
const { file } = addon;

const base = process.env.KX_TEST_TMP || os.tmpdir();
const roots = [];
function tempRoot() {
  const root = fs.mkdtempSync(path.join(base, 'pathkit-'));
  roots.push(root);
  return root;
}
process.on('exit', () => {
  for (const root of roots) fs.rmSync(root, { recursive: true, force: true });
});
const isDir = (p) => fs.statSync(p, { throwIfNoEntry: false })?.isDirectory() === true;

test('exports one ready file object and no convert', () => {
  assert.deepStrictEqual(Object.keys(addon), ['file']);
  assert.strictEqual(file.constructor.name, 'file');
  assert.deepStrictEqual(
    Object.getOwnPropertyNames(Object.getPrototypeOf(file)).filter((n) => n !== 'constructor'),
    ['renameFile', 'moveFile', 'canConvertAsciiPath', 'createDirectory', 'getDriveType']);
});

test('createDirectory: table of paths', () => {
  const root = tempRoot();
  fs.mkdirSync(path.join(root, 'existing'));
  fs.writeFileSync(path.join(root, 'afile'), 'x');
  const table = [
    { what: 'nested', arg: `${root}/q1/q2/q3`, made: ['q1', 'q1/q2', 'q1/q2/q3'] },
    { what: 'repeated slashes', arg: `${root}//r1///r2`, made: ['r1', 'r1/r2'] },
    { what: 'trailing slash', arg: `${root}/t1/t2/`, made: ['t1', 't1/t2'] },
    { what: 'existing directory', arg: `${root}/existing`, made: ['existing'] },
    { what: 'cut at NUL', arg: `${root}/n1\0/ignored`, made: ['n1'], absent: ['n1/ignored'] },
    { what: 'a file in the way', arg: `${root}/afile/sub`, error: 'create directory error!', absent: ['afile/sub'] },
    { what: 'a file as the target', arg: `${root}/afile`, error: 'create directory error!' },
    { what: 'parents stay when a later part fails', arg: `${root}/p1/p2/${'x'.repeat(300)}/p4`,
      error: 'create directory error!', made: ['p1', 'p1/p2'] },
    { what: 'empty path', arg: '', error: 'create directory error!' },
  ];
  for (const { what, arg, made = [], absent = [], error } of table) {
    if (error) {
      assert.throws(() => file.createDirectory(arg), (e) => e instanceof Error && e.message === error, what);
    } else {
      assert.strictEqual(file.createDirectory(arg), undefined, what);
    }
    for (const rel of made) assert.ok(isDir(path.join(root, rel)), `${what}: ${rel} exists`);
    for (const rel of absent) assert.ok(!fs.existsSync(path.join(root, rel)), `${what}: ${rel} absent`);
  }
  assert.ok(fs.statSync(path.join(root, 'afile')).isFile(), 'the file in the way is untouched');
});

test('createDirectory: mode 0700 under the umask, and relative paths', () => {
  const root = tempRoot();
  const old = process.umask(0o022);
  const cwd = process.cwd();
  try {
    file.createDirectory(`${root}/m1/m2`);
    for (const rel of ['m1', 'm1/m2']) {
      assert.strictEqual(fs.statSync(path.join(root, rel)).mode & 0o777, 0o700, rel);
    }
    process.umask(0o077);
    process.chdir(root);
    file.createDirectory('rel1/rel2');
    assert.ok(isDir(path.join(root, 'rel1/rel2')));
  } finally {
    process.chdir(cwd);
    process.umask(old);
  }
});

test('createDirectory and getDriveType check their argument', () => {
  for (const args of [[], [42], [null], [{}], [Buffer.from('/tmp')]]) {
    for (const method of ['createDirectory', 'getDriveType']) {
      assert.throws(() => file[method](...args),
        (e) => e instanceof Error && e.message === 'arguments error!', `${method}(${args.map(String)})`);
    }
  }
  assert.strictEqual(file.getDriveType('/tmp'), undefined);
});

test('renameFile, moveFile and canConvertAsciiPath do nothing', () => {
  const root = tempRoot();
  const a = path.join(root, 'a');
  fs.writeFileSync(a, 'x');
  for (const method of ['renameFile', 'moveFile', 'canConvertAsciiPath']) {
    assert.strictEqual(file[method](a, path.join(root, 'b')), undefined);
    assert.strictEqual(file[method](), undefined);
  }
  assert.deepStrictEqual(fs.readdirSync(root), ['a']);
});

test('processes creating the same tree at once all succeed', async () => {
  const root = tempRoot();
  const script = `
    const { file } = require(${JSON.stringify(addonPath)});
    for (let i = 0; i < 40; i++) {
      for (let j = 0; j < 4; j++) file.createDirectory(${JSON.stringify(root)} + '/c' + i + '/d' + j + '/e/f/g');
    }
  `;
  const runs = Array.from({ length: 6 }, () => new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    child.on('close', (code) => resolve({ code, err }));
  }));
  for (const { code, err } of await Promise.all(runs)) {
    assert.strictEqual(code, 0, err);
  }
  assert.ok(isDir(path.join(root, 'c39/d3/e/f/g')));
});
