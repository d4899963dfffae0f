#!/usr/bin/env node
'use strict';
// The cast of `make demo`, through JavaScript as the desktop application
// makes it: require beam_relay.node, start a cast by cast code, print the
// events, stop after a while.
//
//   node tools/demo/cast_demo.js --code 001793 [--rule 2] [--seconds 10]
//        [--addon build/addons/beam_relay.node] [--audio-model N] [--log-style2]
//
// Prints one JSON object per line: "started" (ok, error, seconds from the
// call, monotonic_ns of the call), every event ("network" with the queued
// video packets, "deskbeamDisconnect", ...), "cast" (CPU and wall seconds of
// the cast), "stopped" (ok, error) and "summary". Exits 0 when the cast
// started, ran and stopped in order, 1 otherwise. SIGINT/SIGTERM stop early.
const path = require('node:path');

function parseArgs(argv) {
  const a = {
    code: null,
    rule: 2,
    seconds: 10,
    addon: path.join(__dirname, '..', '..', 'build', 'addons', 'beam_relay.node'),
    log: false,
    audioModel: null,
  };
  for (let i = 0; i < argv.length; ++i) {
    const k = argv[i];
    const v = argv[i + 1];
    if (k === '--log-style2') { a.log = true; continue; }
    if (v === undefined) usage();
    ++i;
    if (k === '--code') a.code = v;
    else if (k === '--rule') a.rule = Number(v);
    else if (k === '--seconds') a.seconds = Number(v);
    else if (k === '--addon') a.addon = path.resolve(v);
    else if (k === '--audio-model') a.audioModel = Number(v);
    else usage();
  }
  if (!a.code || !(a.seconds > 0) || !Number.isInteger(a.rule)) usage();
  return a;
}

function usage() {
  console.error('usage: cast_demo.js --code CODE [--rule 2] [--seconds S] [--addon PATH] [--audio-model N] [--log-style2]');
  process.exit(2);
}

const args = parseArgs(process.argv.slice(2));
const { beamRelay } = require(args.addon);

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

let disconnected = false;
const relay = new beamRelay((name, value) => {
  emit(value === undefined ? { event: name } : { event: name, value });
  if (name === 'deskbeamDisconnect') {
    disconnected = true;
    stop('receiver ended the cast');
  }
});
if (args.log) relay.isLogEnable(true);  // style 2: a log file under ~/Library/CastZW
relay.supportCastCodeType(args.rule);
if (args.audioModel !== null) relay.setValue(args.audioModel, 'audioModel');

let stopping = false;
let castStart = null;
let cpuAtStart = null;

function finish(code, state) {
  const cpu = process.cpuUsage();
  emit({ event: 'summary', state, cpu_seconds: (cpu.user + cpu.system) / 1e6 });
  process.exit(code);
}

function stop(reason) {
  if (stopping) return;
  stopping = true;
  if (castStart !== null) {
    const cpu = process.cpuUsage(cpuAtStart);
    emit({
      event: 'cast',
      cpu_seconds: (cpu.user + cpu.system) / 1e6,
      wall_seconds: Number(process.hrtime.bigint() - castStart) / 1e9,
    });
  }
  relay.stopSunnexCompleteBlock((ok, error) => {
    emit({ event: 'stopped', ok, error });
    const clean = ok === 1 && !disconnected && reason === 'time';
    finish(clean ? 0 : 1, reason === 'time' ? (ok === 1 ? 'ended' : 'stop failed') : reason);
  });
}

process.on('SIGINT', () => stop('interrupted'));
process.on('SIGTERM', () => stop('interrupted'));

const called = process.hrtime.bigint();
relay.startSunnexWithCastCode(args.code, (ok, error) => {
  const now = process.hrtime.bigint();
  emit({
    event: 'started', ok, error, seconds: Number(now - called) / 1e9, call_monotonic_ns: called.toString(),
  });
  if (!ok) {
    finish(1, 'start failed');
    return;
  }
  castStart = now;
  cpuAtStart = process.cpuUsage();
  setTimeout(() => stop('time'), args.seconds * 1000);
});
