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

// Runs `setup` as root in a fresh network and mount namespace whose /sys shows
// that namespace's interfaces, then asks the add-on from a node process inside
// it. Null (with the test skipped) where namespaces are refused.
function macsInNamespace(t, setup) {
  const script = [
    'set -e',
    'mount -t sysfs sysfs /sys',
    'ip link set lo up',
    ...setup,
    'ip -o link show >&2',
    `exec "$0" -e 'const { machine } = require(process.argv[1]); ` +
      `console.log(JSON.stringify({ macs: machine.getMacAddress(42, "ignored") }))' "$1"`,
  ].join('\n');
  const run = spawnSync('unshare', ['-n', '-m', 'sh', '-c', script, process.execPath, addonPath],
    { encoding: 'utf8' });
  if (run.error || run.status !== 0) {
    const why = run.error ? run.error.message : run.stderr.trim();
    t.skip(`network namespaces refused here (needs root and unshare -n -m): ${why}`);
    return null;
  }
  const byIndex = run.stderr.split('\n')
    .map((line) => /^(\d+): ([^:@]+)[@:].* link\/ether ([0-9a-f:]{17}) /.exec(line))
    .filter(Boolean)
    .sort((a, b) => Number(a[1]) - Number(b[1]))
    .map((m) => ({ name: m[2], mac: m[3].replaceAll(':', '') }));
  return { macs: JSON.parse(run.stdout).macs, byIndex };
}

const virtualInterfaces = [
  'ip link add kxm0 address 00:1a:2b:3c:4d:5e type veth peer name kxm1 address 02:00:00:00:00:7f',
  'ip link add kxbr0 address 0a:bb:cc:dd:ee:ff type bridge',
  'ip tuntap add kxtap0 mode tap 2>/dev/null || true',
  // Some kernels refuse dummy devices; where it is made it must be left out too.
  'ip link add kxd0 address 0e:00:00:00:00:01 type dummy 2>/dev/null || true',
];

test('getMacAddress leaves out interfaces without a device (veth, bridge, tap, dummy)', (t) => {
  const got = macsInNamespace(t, virtualInterfaces);
  if (!got) return;
  assert.ok(got.byIndex.length >= 3, JSON.stringify(got.byIndex));
  assert.deepStrictEqual(got.macs, []);
});

test('getMacAddress keeps the device-backed interfaces in interface order', (t) => {
  // The namespace cannot hold a real card, so its sysfs view is replaced by one
  // that gives kxbr0 and kxm0 a device link (made after them, listed before).
  const got = macsInNamespace(t, [
    ...virtualInterfaces,
    'mount -t tmpfs none /sys/class/net',
    'for n in kxbr0 kxm0; do mkdir /sys/class/net/$n; ln -s / /sys/class/net/$n/device; done',
    'mkdir /sys/class/net/kxm1; ln -s /nonexistent /sys/class/net/kxm1/device',
  ]);
  if (!got) return;
  const expected = got.byIndex.filter((i) => i.name === 'kxm0' || i.name === 'kxbr0').map((i) => i.mac);
  assert.deepStrictEqual(expected, ['001a2b3c4d5e', '0abbccddeeff']);
  assert.deepStrictEqual(got.macs, expected);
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
