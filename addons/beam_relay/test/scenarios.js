'use strict';
// beamRelay scenarios, each run in a child process of its own (an object
// keeps the host's loop alive, and the facade is one per process). Usage:
//   node [--expose-gc] scenarios.js NAME ADDON_PATH [ARGS...]
// Prints "NAME: ok" at the end, or throws.
const assert = require('node:assert');

const [name, addonPath, ...rest] = process.argv.slice(2);
const { beamRelay } = require(addonPath);

function later(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function until(pred, ms, what) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await later(10);
  }
}

const ERR = (m) => `CBeamRelayDarwin::${m} argument error!`;
const f = () => {};

const scenarios = {};

// Every method's argument check: the text, and nothing stored or done.
scenarios.arguments = async () => {
  const b = new beamRelay(f);
  const table = [
    ['setServiceIp', [[], ['h', 1, 'u', 'd']]],
    ['startSunnexWithCastCode', [[], ['123456'], [123456, f], ['123456', 1], [new String('1'), f]]],
    ['searchServiceCompleteBlock', [[], [1]]],
    ['startSunnexWithServiceModel', [[], [{}], ['x', f], [{}, 1]]],
    ['stopSunnexCompleteBlock', [[], ['x']]],
    ['addCastRemoteDevice', [[], ['x']]],
    ['removeCastRemoteDevice', [[], [1]]],
    ['requestCastReceiveInfoWithCastCode', [[], ['1'], [1, f], ['1', {}]]],
    ['matchDeviceServiceModelWith', [['k', 1, 1], [1, 1, 1, f], ['k', 1, 1, 1]]],
    ['adminAuthWithName', [['a', 'b'], [1, 'b', f], ['a', 1, f], ['a', 'b', 1]]],
    ['setGuestModeWithServiceModel', [[{}, 't'], ['x', 't', f], [{}, 1, f], [{}, 't', 1]]],
    ['setNormalModeWithCastCode', [['1'], [1, f], ['1', 1]]],
  ];
  for (const [method, cases] of table) {
    for (const args of cases) {
      assert.throws(() => b[method](...args), (e) => e instanceof Error && e.message === ERR(method),
        `${method}(${args.map(String).join(', ')})`);
    }
  }
  assert.throws(() => new beamRelay(), { message: 'argument error!' });

  // Nothing was done: no service address (the cast-service rule still says
  // 4043), no receiver, no callback stored.
  let got;
  b.startSunnexWithCastCode('123456', (ok, err) => { got = [ok, err]; });
  await until(() => got, 5000, 'the start');
  assert.strictEqual(got[0], false);
  assert.match(got[1], /Code=4043 .*errorInfo=服务器地址未设置/);
  assert.deepStrictEqual(Object.keys(b.serviceModel()).filter((k) => typeof b.serviceModel()[k] === 'string'), []);

  // A throwing conversion: the exception reaches the caller, nothing happens.
  const boom = new Error('boom');
  assert.throws(() => b.setServiceIp({ toString() { throw boom; } }, 1, 'u', 'd', 1), (e) => e === boom);
  assert.throws(() => b.startSunnexWithServiceModel({ get port() { throw boom; } }, f), (e) => e === boom);
  assert.throws(() => b.castWindowId(Symbol('x')), TypeError);
  got = undefined;
  b.startSunnexWithCastCode('123456', (ok, err) => { got = [ok, err]; });
  await until(() => got, 5000, 'the second start');
  assert.match(got[1], /Code=4043/);
  // setValue with fewer than two arguments does nothing; an unknown key is named.
  b.setValue(1);
  assert.throws(() => b.setValue(1, 'noSuchProperty'), /noSuchProperty/);
};

// Return types and round trips of the getters and setters.
scenarios.values = async () => {
  const b = new beamRelay(f);
  assert.strictEqual(b.isCasting(), 0);
  assert.strictEqual(b.castWindowId(), 0);
  assert.strictEqual(b.castWindowId(-1), undefined);
  assert.strictEqual(b.castWindowId(), 4294967295);
  b.castWindowId('12');
  assert.strictEqual(b.castWindowId(), 12);
  assert.strictEqual(b.supportCastCodeType(), 0);
  b.supportCastCodeType(2);
  assert.strictEqual(b.supportCastCodeType(), 2);
  for (const m of ['isOpenUdpSend', 'isOccupyCast', 'enableSystemCast', 'isLogEnable']) {
    assert.strictEqual(b[m](), 0, m);
    assert.strictEqual(b[m]('yes'), undefined, m);
    assert.strictEqual(b[m](), 1, m);
    b[m](0);
    assert.strictEqual(b[m](), 0, m);
  }
  for (const m of ['isSupportCastSystemSound', 'canRecordScreen', 'canRecordAudio',
    'openSystemSettingRecordScreenAuthorize', 'openSystemSettingRecordAudioAuthorize']) {
    const v = b[m]();
    assert.ok(v === 0 || v === 1, `${m} -> ${v}`);
  }
  assert.ok(Array.isArray(b.getCanCastAllAppWindowInfo()));
  assert.deepStrictEqual(b.allAddRemoteDeviceAry(), []);
  assert.deepStrictEqual(b.allCastingRemoteDeviceAry(), []);
  assert.strictEqual(typeof b.addCastRemoteDevice({ ipAddress: '10.0.0.9', raopPort: 7000 }), 'string');
  assert.strictEqual(b.removeAllCastRemoteDevice(), undefined);
  assert.strictEqual(b.suspendCast(), undefined);
  assert.strictEqual(b.continueCast(), undefined);
  // setValue: the facade's writable properties through their setters.
  b.setValue(7, 'castWindowId');
  assert.strictEqual(b.castWindowId(), 7);
  b.setValue(1, 'isOccupyCast');
  assert.strictEqual(b.isOccupyCast(), 1);
  b.setValue(1, 'audioModel');
  b.setValue(42, 'userId');
  // The methods are bound to the class.
  assert.throws(() => beamRelay.prototype.isCasting.call({}), TypeError);
  // Called without new, the constructor constructs.
  const c = beamRelay(f);
  assert.ok(c instanceof beamRelay);
};

// Receivers: object → model → object through the facade's current receiver.
scenarios.receivers = async () => {
  const b = new beamRelay(f);
  // System casting skips the screen permission, so the receiver is always kept.
  b.enableSystemCast(1);
  const empty = b.serviceModel();
  const ints = ['port', 'remotePort', 'taruPlayPort', 'corvexPort', 'raopPort', 'mirrorPort', 'agentPort', 'feature',
    'reCorvexPort', 'reTouchPort', 'isSelect', 'deviceState', 'stateReason'];
  assert.deepStrictEqual(Object.keys(empty), ints);
  assert.ok(Object.values(empty).every((v) => v === 0));

  // The facade keeps the receiver before it asks the controller, and the
  // getter runs after the start on the facade's loop.
  async function through(object) {
    b.startSunnexWithServiceModel(object, f);
    return b.serviceModel();
  }
  let m = await through({ ipAddress: '10.0.0.9', corvexPort: 7000 });
  assert.strictEqual(m.ipAddress, '10.0.0.9');
  assert.strictEqual(m.corvexPort, 7000);
  assert.strictEqual(m.name, '智能会议室');  // the model's default
  assert.strictEqual(m.stateReason, -1);
  assert.strictEqual(m.port, 0);
  assert.ok(!('hostName' in m));
  const keys = Object.keys(m);
  assert.deepStrictEqual(keys.slice(0, 3), ['name', 'ipAddress', 'port']);

  m = await through({ port: '8080', name: 5, isSelect: 1, codeNumber: null, version: undefined, hostName: 'h\u0000x' });
  assert.strictEqual(m.port, 8080);
  assert.strictEqual(m.name, '5');
  assert.strictEqual(m.isSelect, 0);
  assert.strictEqual(m.codeNumber, 'null');
  assert.strictEqual(m.version, 'undefined');
  assert.strictEqual(m.hostName, 'h');

  const proto = { deviceName: '会议室 A' };
  const inherited = Object.create(proto);
  inherited.cityName = '北京';
  inherited.deviceState = -3;
  inherited.feature = 2 ** 32 + 5;  // wraps to 5
  m = await through(inherited);
  assert.strictEqual(m.deviceName, '会议室 A');
  assert.strictEqual(m.cityName, '北京');
  assert.strictEqual(m.deviceState, -3);
  assert.strictEqual(m.feature, 5);

  // A getter that throws: the start throws it, and the receiver stays as it was.
  const boom = new Error('getter');
  assert.throws(() => b.startSunnexWithServiceModel({ ipAddress: '10.9.9.9', get port() { throw boom; } }, f),
    (e) => e === boom);
  assert.strictEqual(b.serviceModel().ipAddress, undefined);
  assert.strictEqual(b.serviceModel().cityName, '北京');
};

// Stop with f, then g, before the first completes: both completions reach g.
scenarios.stops = async () => {
  const b = new beamRelay(f);
  const fCalls = [];
  const gCalls = [];
  b.stopSunnexCompleteBlock((...a) => fCalls.push(a));
  b.stopSunnexCompleteBlock((...a) => gCalls.push(a));
  await until(() => gCalls.length === 2, 5000, 'two completions');
  await later(100);
  assert.strictEqual(fCalls.length, 0);
  for (const [ok, err] of gCalls) {
    assert.strictEqual(typeof ok, 'number');
    assert.strictEqual(typeof err, 'string');
  }
};

// Two objects: collecting the older never silences the live one.
scenarios.twoObjects = async () => {
  let older = new beamRelay(f);
  const live = new beamRelay(f);
  older = null;
  for (let i = 0; i < 5; ++i) {
    global.gc();
    await later(20);
  }
  let got;
  live.startSunnexWithCastCode('1', (ok, err) => { got = [ok, err]; });
  await until(() => got, 5000, 'the completion after the older object was collected');
  assert.strictEqual(got[0], false);
};

// A real cast by code to the reference receiver (DISPLAY and PULSE_SERVER
// name the test's servers; "en0" is the loopback in the settings folder).
scenarios.realCast = async (outDir) => {
  const services = require('./services');
  const rx = await services.startCodeReceiver(outDir);
  try {
    // An older object, collected before the cast: the live one keeps its
    // events and completions.
    const olderEvents = [];
    let older = new beamRelay((...a) => olderEvents.push(a));
    const events = [];
    const b = new beamRelay((...a) => events.push(a));
    older = null;
    if (global.gc) {
      for (let i = 0; i < 5; ++i) {
        global.gc();
        await later(20);
      }
    }
    const count = (n) => events.filter((e) => e[0] === n).length;
    b.supportCastCodeType(2);
    const code = services.sixDigitCode(rx.port);
    let started;
    b.startSunnexWithCastCode(code, (ok, err) => { started = [ok, err]; });
    await until(() => started, 30000, 'the start');
    assert.deepStrictEqual(started, [true, '(null)']);
    assert.strictEqual(b.isCasting(), 1);
    const m = b.serviceModel();
    assert.strictEqual(m.ipAddress, '127.0.0.1');
    assert.strictEqual(m.corvexPort, rx.port);
    assert.strictEqual(m.raopPort, rx.port);
    assert.strictEqual(m.codeNumber, code);
    // The event server's port travels in the video SETUP.
    const setup = await rx.waitFor('rtsp', 1, 10000,
      (e) => e.method === 'SETUP' && e.body && e.body.streams && e.body.streams[0].type === 97);
    assert.ok(setup.body['event-port'] > 0 && setup.body['event-port'] < 65536, JSON.stringify(setup.body));
    await until(() => count('network') > 0, 5000, 'a network event');
    assert.ok(events.filter((e) => e[0] === 'network').every((e) => e.length === 2 && Number.isInteger(e[1])));
    rx.send('send-event POST /corvex-event preempt_stopped');
    await until(() => count('deskbeamOccupy') === 1, 10000, 'deskbeamOccupy');
    let stopped;
    b.stopSunnexCompleteBlock((ok, err) => { stopped = [ok, err]; });
    await until(() => stopped, 15000, 'the stop');
    assert.deepStrictEqual(stopped, [1, '(null)']);
    await later(500);
    assert.strictEqual(count('deskbeamDisconnect'), 0);
    assert.strictEqual(b.isCasting(), 0);

    // Again, and the receiver drops the stream: one disconnect.
    started = undefined;
    b.startSunnexWithCastCode(code, (ok, err) => { started = [ok, err]; });
    await until(() => started, 30000, 'the second start');
    assert.deepStrictEqual(started, [true, '(null)']);
    rx.send('drop-video');
    await until(() => count('deskbeamDisconnect') >= 1, 30000, 'deskbeamDisconnect');
    await later(1000);
    assert.strictEqual(count('deskbeamDisconnect'), 1);
    assert.strictEqual(b.isCasting(), 0);
    assert.deepStrictEqual(olderEvents, []);
  } finally {
    await rx.stop();
  }
};

// Rule 0: the cast service does not know the code (its status 201).
scenarios.castService = async () => {
  const services = require('./services');
  const stub = await services.startHttpStub();
  try {
    const b = new beamRelay(f);
    b.setServiceIp('127.0.0.1', stub.port, '7', 'dept', 0);
    b.supportCastCodeType(0);
    let got;
    b.startSunnexWithCastCode('123456', (ok, err) => { got = [ok, err]; });
    await until(() => got, 20000, 'the start');
    assert.strictEqual(got[0], false);
    assert.ok(got[1].includes('Code=4045') && got[1].includes('投屏码错误,服务器查找不存在'), got[1]);
    let lookup;
    b.requestCastReceiveInfoWithCastCode('123456', (...a) => { lookup = a; });
    await until(() => lookup, 20000, 'the lookup');
    assert.strictEqual(lookup[0], 221);
    assert.strictEqual(typeof lookup[1], 'object');
    assert.strictEqual(lookup[1].port, 0);
    assert.strictEqual(lookup[2], '(null)');
    let auth;
    b.adminAuthWithName('admin', 'wrong', (...a) => { auth = a; });
    await until(() => auth, 20000, 'the login');
    assert.strictEqual(auth[0], 0);
    assert.strictEqual(auth[1], '');
    assert.match(auth[2], /Code=401/);
  } finally {
    await stub.stop();
  }
};

(async () => {
  const fn = scenarios[name];
  if (!fn) throw new Error(`no scenario ${name}`);
  await fn(...rest);
  console.log(`${name}: ok`);
  process.exit(0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
