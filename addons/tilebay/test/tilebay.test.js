'use strict';
// macDock against a private home: the Dock's domain file and the autostart
// folder live in a temporary folder. Property lists are read and written by
// Python's plistlib, independently of the add-on's own codec.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kx-tilebay-'));
process.env.HOME = home;
process.env.XDG_CONFIG_HOME = path.join(home, 'config');
const storeDir = path.join(home, 'config', 'KXDeskbeam');
const storeFile = path.join(storeDir, 'com.apple.dock.plist');
const autostart = path.join(home, 'config', 'autostart');

const addon = require(process.env.KX_ADDON_TILEBAY);
const { macDock } = addon;

test.after(() => fs.rmSync(home, { recursive: true, force: true }));

const PY = '/usr/bin/python3';
// Sanitizer builds preload their runtime into node; other programs must not get it.
const toolEnv = { ...process.env };
delete toolEnv.LD_PRELOAD;
function python(code, input) {
  const run = spawnSync(PY, ['-c', code], { input, encoding: 'utf8', env: toolEnv });
  if (run.status !== 0) throw new Error(`python failed: ${run.stderr}`);
  return run.stdout;
}

function writeDomain(domain, format = 'FMT_XML') {
  fs.mkdirSync(storeDir, { recursive: true });
  python(`import json, plistlib, sys
plistlib.dump(json.load(sys.stdin), open(${JSON.stringify(storeFile)}, 'wb'), fmt=plistlib.${format})`,
  JSON.stringify(domain));
}

function readDomain() {
  return JSON.parse(python(`import json, plistlib
print(json.dumps(plistlib.load(open(${JSON.stringify(storeFile)}, 'rb'))))`));
}

const urlTile = (url) => ({ 'tile-data': { 'file-data': { _CFURLString: url, _CFURLStringType: 15 } } });
const pathTile = (p) => ({ 'tile-data': { 'file-data': { _CFURLString: p, _CFURLStringType: 0 } } });
const urls = (domain) => domain['persistent-apps'].map((t) => t['tile-data']?.['file-data']?._CFURLString ?? null);

function reset() {
  fs.rmSync(path.join(home, 'config'), { recursive: true, force: true });
}

test('exports one ready macDock object with the six methods in order', () => {
  assert.deepStrictEqual(Object.keys(addon), ['macDock']);
  assert.strictEqual(macDock.constructor.name, 'macDock');
  assert.deepStrictEqual(
    Object.getOwnPropertyNames(Object.getPrototypeOf(macDock)).filter((n) => n !== 'constructor'),
    ['addApplicationToDock', 'removeApplicationFromDock', 'isApplicationOnDock',
      'addApplicationToLoginItems', 'isApplicationInLoginItems', 'removeApplicationToLoginItems']);
  // A plain call of the constructor makes nothing; the engine refuses a method
  // on a foreign receiver.
  assert.strictEqual(macDock.constructor(), undefined);
  assert.throws(() => macDock.isApplicationOnDock.call({}, '/x'), TypeError);
});

test('tiles match by the file they name, never by a substring', () => {
  reset();
  writeDomain({
    autohide: true,
    'persistent-apps': [
      urlTile('file:///Applications/Notes.app/'),
      pathTile('/Applications/FooBar.app'),
      urlTile('file:///Applications/My%20App.app/'),
      { 'tile-type': 'spacer-tile', 'tile-data': {} },
      urlTile('file://localhost/Applications/Local.app/'),
      pathTile('/Applications/100%25.app'),
    ],
  });
  const table = [
    ['/Applications/Notes.app', true],
    ['/Applications/Notes.app/', true],
    ['file:///Applications/Notes.app', true],
    ['/Applications/Notes', false], // a prefix of a tile's path
    ['/Applications/Note', false],
    ['/Applications/Foo', false], // a prefix of FooBar.app
    ['/Applications/FooBar.app', true],
    ['/Applications/FooBar.app/Contents', false],
    ['/Applications/My App.app', true], // the URL form is percent-decoded
    ['/Applications/My%20App.app', false], // a plain path is not
    ['/Applications/Local.app', true],
    ['/applications/notes.app', false], // case matters
    ['Applications/Notes.app', false],
    ['/Applications/100%25.app', true],
    ['/Applications/100%.app', false],
    ['/', false],
  ];
  for (const [p, expected] of table) {
    assert.strictEqual(macDock.isApplicationOnDock(p), expected, p);
  }
});

test('adding a path that is a prefix of a tile appends its own tile; removing it keeps the other', () => {
  reset();
  writeDomain({ tilesize: 48, 'persistent-apps': [urlTile('file:///Applications/FooBar.app/'), pathTile('/Applications/Mail.app')] });
  assert.strictEqual(macDock.isApplicationOnDock('/Applications/Foo'), false);
  assert.strictEqual(macDock.addApplicationToDock('/Applications/Foo'), true);
  let domain = readDomain();
  assert.deepStrictEqual(urls(domain), ['file:///Applications/FooBar.app/', '/Applications/Mail.app', '/Applications/Foo']);
  assert.strictEqual(domain.tilesize, 48, 'the other settings of the domain stay');
  assert.strictEqual(macDock.removeApplicationFromDock('/Applications/Foo'), true);
  domain = readDomain();
  assert.deepStrictEqual(urls(domain), ['file:///Applications/FooBar.app/', '/Applications/Mail.app']);
  assert.strictEqual(domain.tilesize, 48);
});

test('adding twice: true, then false, one tile holding the plain path with type 0 and nothing else', () => {
  reset();
  // No domain yet: an addition creates it.
  assert.strictEqual(macDock.isApplicationOnDock('/opt/Deskbeam.app'), false);
  assert.strictEqual(macDock.removeApplicationFromDock('/opt/Deskbeam.app'), false);
  assert.ok(!fs.existsSync(storeFile), 'a failed removal writes nothing');
  assert.strictEqual(macDock.addApplicationToDock('/opt/Deskbeam.app'), true);
  assert.strictEqual(macDock.addApplicationToDock('/opt/Deskbeam.app'), false);
  assert.strictEqual(macDock.addApplicationToDock('file:///opt/Deskbeam.app/'), false);
  assert.deepStrictEqual(readDomain(), { 'persistent-apps': [pathTile('/opt/Deskbeam.app')] });
  assert.strictEqual(macDock.isApplicationOnDock('/opt/Deskbeam.app'), true);
  // No temporary or partial file is left beside the domain.
  assert.deepStrictEqual(fs.readdirSync(storeDir).sort(), ['com.apple.dock.plist', 'com.apple.dock.plist.lock']);
});

test('removal takes every matching tile, keeps the order of the rest, and reads binary lists', () => {
  reset();
  writeDomain({
    'persistent-apps': [
      pathTile('/Applications/A.app'),
      urlTile('file:///Applications/Gone.app/'),
      pathTile('/Applications/B.app'),
      pathTile('/Applications/Gone.app'),
      pathTile('/Applications/C.app'),
    ],
  }, 'FMT_BINARY');
  assert.strictEqual(macDock.removeApplicationFromDock('/Applications/Gone.app'), true);
  assert.deepStrictEqual(urls(readDomain()), ['/Applications/A.app', '/Applications/B.app', '/Applications/C.app']);
  const before = fs.readFileSync(storeFile);
  assert.strictEqual(macDock.removeApplicationFromDock('/Applications/Gone.app'), false);
  assert.strictEqual(macDock.removeApplicationFromDock('/Applications/A'), false);
  assert.deepStrictEqual(fs.readFileSync(storeFile), before, 'nothing written when nothing matched');
});

test('a corrupt or foreign store answers false, is never overwritten and never crashes', () => {
  const cases = [
    ['not a property list', Buffer.from('this is not a plist \u0000\u00ff')],
    ['truncated XML', Buffer.from('<?xml version="1.0"?><plist version="1.0"><dict><key>persistent-apps</key><array>')],
    ['truncated binary', Buffer.from('bplist00\u00d1\u0001\u0002')],
    ['array at the root', null],
    ['persistent-apps not an array', null],
  ];
  for (const [label, bytes] of cases) {
    reset();
    if (label === 'array at the root') writeDomain([pathTile('/x')]);
    else if (label === 'persistent-apps not an array') writeDomain({ 'persistent-apps': { x: 1 } });
    else {
      fs.mkdirSync(storeDir, { recursive: true });
      fs.writeFileSync(storeFile, bytes);
    }
    const before = fs.readFileSync(storeFile);
    assert.strictEqual(macDock.isApplicationOnDock('/x'), false, label);
    assert.strictEqual(macDock.addApplicationToDock('/x'), false, label);
    assert.strictEqual(macDock.removeApplicationFromDock('/x'), false, label);
    assert.deepStrictEqual(fs.readFileSync(storeFile), before, `${label}: left as it was`);
  }
});

test('no argument, a number or the empty string stand for the host executable', () => {
  reset();
  const exe = fs.realpathSync(process.execPath);
  assert.strictEqual(macDock.addApplicationToDock(), true);
  assert.deepStrictEqual(urls(readDomain()), [exe]);
  assert.strictEqual(macDock.isApplicationOnDock(42), true);
  assert.strictEqual(macDock.isApplicationOnDock(''), true);
  assert.strictEqual(macDock.addApplicationToDock({}), false);
  assert.strictEqual(macDock.removeApplicationFromDock(null), true);
  assert.strictEqual(macDock.isApplicationOnDock(), false);
  // The text counts up to its first NUL.
  assert.strictEqual(macDock.addApplicationToDock('/opt/a.app\u0000/ignored'), true);
  assert.deepStrictEqual(urls(readDomain()), ['/opt/a.app']);

  assert.strictEqual(macDock.addApplicationToLoginItems(), true);
  assert.strictEqual(macDock.isApplicationInLoginItems(exe), true);
  assert.strictEqual(macDock.removeApplicationToLoginItems(7), true);
  assert.strictEqual(macDock.isApplicationInLoginItems(exe), false);
});

function entries() {
  return fs.existsSync(autostart) ? fs.readdirSync(autostart).sort() : [];
}

function execLine(file) {
  const text = fs.readFileSync(path.join(autostart, file), 'utf8');
  return /^Exec=(.*)$/m.exec(text)[1];
}

test('login items: add, add again, test and remove, by exact path', () => {
  reset();
  const app = '/opt/Deskbeam/deskbeam';
  assert.strictEqual(macDock.isApplicationInLoginItems(app), false);
  assert.strictEqual(macDock.removeApplicationToLoginItems(app), false);
  assert.strictEqual(macDock.addApplicationToLoginItems(app), true);
  assert.strictEqual(macDock.addApplicationToLoginItems(app), true, 'already an item');
  assert.strictEqual(entries().length, 1, 'adding twice leaves one entry');
  const text = fs.readFileSync(path.join(autostart, entries()[0]), 'utf8');
  assert.strictEqual(text, '[Desktop Entry]\nType=Application\nName=deskbeam\nExec="/opt/Deskbeam/deskbeam"\n');
  assert.strictEqual(macDock.isApplicationInLoginItems(app), true);
  assert.strictEqual(macDock.isApplicationInLoginItems(`${app}/`), false);
  assert.strictEqual(macDock.isApplicationInLoginItems('/opt/deskbeam/deskbeam'), false);
  assert.strictEqual(macDock.isApplicationInLoginItems('/opt/Deskbeam/desk'), false);
  assert.strictEqual(macDock.removeApplicationToLoginItems(app), true);
  assert.deepStrictEqual(entries(), []);
  assert.strictEqual(macDock.isApplicationInLoginItems(app), false);
  assert.strictEqual(macDock.removeApplicationToLoginItems(app), false);
});

test('an Exec line quotes spaces, quotes, "%" and shell characters so the path stays one argument', () => {
  reset();
  const table = [
    ['/opt/My App/run', '"/opt/My App/run"'],
    ['/opt/say "hi"/run', '"/opt/say \\\\"hi\\\\"/run"'],
    ['/opt/100% sure/run %U', '"/opt/100%% sure/run %%U"'],
    ['/opt/$HOME/`id`/a\\b', '"/opt/\\\\$HOME/\\\\`id\\\\`/a\\\\\\\\b"'],
    ["/opt/it's; rm -rf ~ &/x", '"/opt/it\'s; rm -rf ~ &/x"'],
  ];
  for (const [p, expected] of table) {
    reset();
    assert.strictEqual(macDock.addApplicationToLoginItems(p), true, p);
    const [file] = entries();
    assert.match(file, /^kx-login-[A-Za-z0-9._-]+-[0-9a-f]{16}\.desktop$/);
    assert.strictEqual(execLine(file), expected, p);
    assert.strictEqual(macDock.isApplicationInLoginItems(p), true, p);
  }
  // Two items side by side resolve to their own paths.
  reset();
  assert.strictEqual(macDock.addApplicationToLoginItems('/opt/My App/run'), true);
  assert.strictEqual(macDock.addApplicationToLoginItems('/opt/My'), true);
  assert.strictEqual(entries().length, 2);
  assert.strictEqual(macDock.removeApplicationToLoginItems('/opt/My'), true);
  assert.strictEqual(macDock.isApplicationInLoginItems('/opt/My App/run'), true);
});

test('a path with a control character is refused: no entry, no injected key', () => {
  reset();
  for (const p of ['/opt/a\nHidden=true', '/opt/a\rb', '/opt/a\tb', '/opt/a\u007fb', '/opt/a\u001bb']) {
    assert.strictEqual(macDock.addApplicationToLoginItems(p), false, JSON.stringify(p));
  }
  assert.deepStrictEqual(entries(), []);
});

test('entries written by others count when they resolve; hidden or broken ones are skipped', () => {
  reset();
  fs.mkdirSync(autostart, { recursive: true });
  const put = (name, text) => fs.writeFileSync(path.join(autostart, name), text);
  put('a.desktop', '[Desktop Entry]\nType=Application\nName=A\nExec=/usr/bin/tool --flag %U\n');
  put('b.desktop', '# comment\n[Desktop Entry]\nName=B\nExec = "/usr/bin/tool"\n[Desktop Action x]\nExec=/usr/bin/other\n');
  put('hidden.desktop', '[Desktop Entry]\nType=Application\nExec=/usr/bin/hidden\nHidden=true\n');
  put('broken.desktop', '[Desktop Entry]\nType=Application\nExec="/usr/bin/broken\n');
  put('other.txt', '[Desktop Entry]\nExec=/usr/bin/text\n');
  put('spaced.desktop', '[Desktop Entry]\nExec=/usr/bin/with\\sspace\n');
  assert.strictEqual(macDock.isApplicationInLoginItems('/usr/bin/tool'), true);
  assert.strictEqual(macDock.isApplicationInLoginItems('/usr/bin/other'), false);
  assert.strictEqual(macDock.isApplicationInLoginItems('/usr/bin/hidden'), false);
  assert.strictEqual(macDock.isApplicationInLoginItems('/usr/bin/broken'), false);
  assert.strictEqual(macDock.isApplicationInLoginItems('/usr/bin/text'), false);
  assert.strictEqual(macDock.isApplicationInLoginItems('/usr/bin/with'), true);
  // Removal takes every entry of the path.
  assert.strictEqual(macDock.removeApplicationToLoginItems('/usr/bin/tool'), true);
  assert.deepStrictEqual(entries(), ['broken.desktop', 'hidden.desktop', 'other.txt', 'spaced.desktop']);
});

test('an executable path longer than 512 bytes is read whole', () => {
  reset();
  // The host itself, linked (or copied) under a deep folder.
  let deep = path.join(home, 'bin');
  while (deep.length < 700) deep = path.join(deep, 'a-rather-long-folder-name-for-the-host-executable');
  fs.mkdirSync(deep, { recursive: true });
  const exe = path.join(deep, 'node');
  try {
    fs.linkSync(fs.realpathSync(process.execPath), exe);
  } catch {
    fs.copyFileSync(process.execPath, exe);
    fs.chmodSync(exe, 0o755);
  }
  const run = spawnSync(exe, ['-e', `const { macDock } = require(${JSON.stringify(process.env.KX_ADDON_TILEBAY)});
    process.stdout.write(JSON.stringify([macDock.addApplicationToDock(), macDock.isApplicationOnDock(${JSON.stringify(exe)})]));`],
  { encoding: 'utf8', env: { ...process.env } });
  fs.rmSync(path.join(home, 'bin'), { recursive: true, force: true });
  assert.strictEqual(run.status, 0, run.stderr);
  assert.deepStrictEqual(JSON.parse(run.stdout), [true, true]);
  assert.ok(exe.length > 512);
  assert.deepStrictEqual(urls(readDomain()), [exe]);
});
