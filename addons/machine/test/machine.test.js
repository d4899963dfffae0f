'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');

const addonPath = process.env.KX_ADDON_MACHINE;
const addon = require(addonPath);
const { machine } = addon;

const UUID = /^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$/;

test('exports one ready machine object with the four methods', () => {
  assert.deepStrictEqual(Object.keys(addon), ['machine']);
  assert.strictEqual(machine.constructor.name, 'machine');
  assert.deepStrictEqual(
    Object.getOwnPropertyNames(Object.getPrototypeOf(machine)).filter((n) => n !== 'constructor'),
    ['getMacAddress', 'getCpuId', 'getHardWareSerial', 'getSystemSerial']);
});

test('getMacAddress lists the Ethernet-type interfaces of a namespace, in interface order', (t) => {
  // A fresh network namespace holds only lo (not Ethernet) and the veth pair
  // made here; the node process that asks must itself run inside it.
  const script = [
    'set -e',
    'ip link add kxm0 address 00:1a:2b:3c:4d:5e type veth peer name kxm1 address 02:00:00:00:00:7f',
    'ip link add kxbr0 address 0a:bb:cc:dd:ee:ff type bridge',
    'ip link set lo up',
    'ip -o link show >&2',
    `exec "$0" -e 'const { machine } = require(process.argv[1]); ` +
      `console.log(JSON.stringify({ macs: machine.getMacAddress(42, "ignored") }))' "$1"`,
  ].join('\n');
  const run = spawnSync('unshare', ['-n', 'sh', '-c', script, process.execPath, addonPath], { encoding: 'utf8' });
  if (run.error || run.status !== 0) {
    const why = run.error ? run.error.message : run.stderr.trim();
    t.skip(`network namespaces refused here (needs root and unshare -n): ${why}`);
    return;
  }
  const { macs } = JSON.parse(run.stdout);
  assert.deepStrictEqual([...macs].sort(), ['001a2b3c4d5e', '02000000007f', '0abbccddeeff']);
  // Interface order is index order, as `ip -o link` lists them.
  const byIndex = run.stderr.split('\n')
    .map((line) => /^(\d+): .* link\/ether ([0-9a-f:]{17}) /.exec(line))
    .filter(Boolean)
    .sort((a, b) => Number(a[1]) - Number(b[1]))
    .map((m) => m[2].replaceAll(':', ''));
  assert.deepStrictEqual(macs, byIndex);
});

test('getMacAddress returns an array of 12-digit lower-case hex texts here too', () => {
  const macs = machine.getMacAddress();
  assert.ok(Array.isArray(macs));
  for (const mac of macs) assert.match(mac, /^[0-9a-f]{12}$/);
});

test('identifiers: 1,000 calls of each never repeat, in the documented forms', () => {
  const seen = new Set();
  for (const method of ['getCpuId', 'getHardWareSerial', 'getSystemSerial']) {
    for (let i = 0; i < 1000; i++) {
      const id = machine[method]('arguments', 'are', 'ignored');
      assert.strictEqual(typeof id, 'string');
      assert.ok(!seen.has(id), `${method} repeated ${id}`);
      seen.add(id);
      if (method === 'getCpuId') {
        assert.match(id, /^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}-\d+-[0-9A-F]{16}$/);
      } else {
        assert.strictEqual(id.length, 36);
        assert.match(id, UUID);
      }
    }
  }
  assert.strictEqual(seen.size, 3000);
});
