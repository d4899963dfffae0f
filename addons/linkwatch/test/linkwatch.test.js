'use strict';
// linkwatch runs in child processes: its objects keep the host's loop alive,
// and the reachability scenarios need a network namespace of their own.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const addonPath = process.env.KX_ADDON_LINKWATCH;
const scenarios = path.join(__dirname, 'scenarios.js');
const SETTLE_MS = 50;

// A private configuration folder whose protocol settings shorten the settle
// interval, so the scenarios wait less.
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kx-linkwatch-'));
fs.mkdirSync(path.join(home, 'KXDeskbeam'));
fs.writeFileSync(path.join(home, 'KXDeskbeam', 'com.quandel.KXDeskbeamWork.plist'),
  '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>' +
  `<key>linkwatchSettleMilliseconds</key><integer>${SETTLE_MS}</integer></dict></plist>\n`);
test.after(() => fs.rmSync(home, { recursive: true, force: true }));
// Sanitizer builds preload their runtime into node; unshare, sh and ip must
// not get it, so the wrapper hands it to node alone.
const env = { ...process.env, XDG_CONFIG_HOME: home, HOME: home, KX_NODE_PRELOAD: process.env.LD_PRELOAD || '' };
delete env.LD_PRELOAD;

function report(run) {
  return `status ${run.status}\n--- stdout\n${run.stdout}\n--- stderr\n${run.stderr}`;
}

test('the export, the argument error, construction without new', () => {
  const run = spawnSync(process.execPath, ['--expose-gc', scenarios, 'api', addonPath, String(SETTLE_MS)],
    { encoding: 'utf8', env: { ...env, LD_PRELOAD: env.KX_NODE_PRELOAD }, timeout: 60000 });
  assert.strictEqual(run.status, 0, report(run));
  assert.match(run.stdout, /api: ok/);
});

test('reachability in a network namespace: route changes, bursts, two objects and collection', (t) => {
  const setup = [
    'set -e',
    'echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6',
    'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6',
    'ip link set lo up',
    'ip link add kxl0 type veth peer name kxl1',
    'ip link set kxl0 up',
    'ip link set kxl1 up',
    'ip addr add 10.9.0.1/24 dev kxl0',
    'if [ -n "$KX_NODE_PRELOAD" ]; then export LD_PRELOAD="$KX_NODE_PRELOAD"; fi',
    'exec "$0" --expose-gc "$@"',
  ].join('\n');
  const probe = spawnSync('unshare', ['-n', 'true'], { encoding: 'utf8', env });
  if (probe.error || probe.status !== 0) {
    const why = probe.error ? probe.error.message : probe.stderr.trim();
    t.skip(`network namespaces refused here (needs root and unshare -n): ${why}`);
    return;
  }
  const run = spawnSync('unshare',
    ['-n', 'sh', '-c', setup, process.execPath, scenarios, 'netns', addonPath, String(SETTLE_MS)],
    { encoding: 'utf8', env, timeout: 110000 });
  assert.strictEqual(run.status, 0, report(run));
  assert.match(run.stdout, /netns: ok/);
  // The change handler's log lines.
  assert.match(run.stderr, /linkwatch: reachable!!/);
  assert.match(run.stderr, /linkwatch: unreachable!!/);
});
