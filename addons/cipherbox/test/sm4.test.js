'use strict';
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');

const addon = require(process.env.KX_ADDON_CIPHERBOX);
const { sm4 } = addon;

const ECB = 1;
const KEY = Buffer.from('0123456789abcdeffedcba9876543210', 'hex');
const IV = Buffer.from('000102030405060708090a0b0c0d0e0f', 'hex');

function nodeCipher(name, decipher, key, iv, data) {
  const make = decipher ? crypto.createDecipheriv : crypto.createCipheriv;
  const c = make(name, key, name === 'sm4-ecb' ? null : iv);
  return Buffer.concat([c.update(data), c.final()]);
}

test('exports one ready sm4 object with encrypt and decrypt', () => {
  assert.deepStrictEqual(Object.keys(addon), ['sm4']);
  assert.strictEqual(typeof sm4.encrypt, 'function');
  assert.strictEqual(typeof sm4.decrypt, 'function');
  assert.strictEqual(sm4.constructor.name, 'sm4');
  assert.strictEqual(sm4.constructor(), undefined, 'a plain call does nothing');
});

test('the standard vector: 0123456789abcdeffedcba9876543210 under itself', () => {
  const out = sm4.encrypt(KEY, IV, KEY, ECB);
  assert.strictEqual(out.subarray(0, 16).toString('hex'), '681edf34d206965e86b3e94f536e4246');
  assert.strictEqual(out.length, 32, 'a whole block of padding follows');
  assert.deepStrictEqual(sm4.decrypt(KEY, IV, out, ECB), KEY);
});

test('encrypt and decrypt agree with node crypto for lengths 0..48 in both modes', () => {
  const modes = [
    { name: 'sm4-ecb', mode: ECB },
    { name: 'sm4-cbc', mode: 0 },
  ];
  const key = crypto.randomBytes(16);
  const iv = crypto.randomBytes(16);
  for (const { name, mode } of modes) {
    for (let len = 0; len <= 48; len++) {
      const plain = crypto.randomBytes(len);
      const expected = nodeCipher(name, false, key, iv, plain);
      const ours = sm4.encrypt(key, iv, plain, mode);
      assert.deepStrictEqual(ours, expected, `${name} encrypt length ${len}`);
      assert.strictEqual(ours.length, Math.floor(len / 16) * 16 + 16);
      assert.deepStrictEqual(sm4.decrypt(key, iv, expected, mode), plain, `${name} decrypt length ${len}`);
    }
  }
});

test('data forms: string up to NUL, Buffer, Array of low bytes, ArrayBuffer, typed array', () => {
  const key = 'k'.repeat(16);
  const iv = 'i'.repeat(16);
  const ref = (bytes) => sm4.encrypt(key, iv, Buffer.from(bytes));
  const cases = [
    { data: 'hello', bytes: [...Buffer.from('hello')] },
    { data: 'hel\0lo', bytes: [...Buffer.from('hel')] },
    { data: 'é中', bytes: [...Buffer.from('é中')] },
    { data: [256, 257, -1], bytes: [0x00, 0x01, 0xff] },
    { data: ['x', '7', 3.9, true, null, {}], bytes: [0, 7, 3, 1, 0, 0] },
    { data: [{ valueOf() { throw new Error('no'); } }, 5], bytes: [0, 5] },
    { data: new Uint8Array([1, 2, 3]).buffer, bytes: [1, 2, 3] },
    { data: new Uint8Array([9, 8]), bytes: [9, 8] },
    { data: '', bytes: [] },
    { data: [], bytes: [] },
  ];
  for (const { data, bytes } of cases) {
    assert.deepStrictEqual(sm4.encrypt(key, iv, data), ref(bytes), JSON.stringify(data));
  }
  // Empty data is one whole block of padding, and decrypts to an empty Buffer.
  const empty = sm4.encrypt(key, iv, Buffer.alloc(0));
  assert.strictEqual(empty.length, 16);
  assert.deepStrictEqual(sm4.decrypt(key, iv, empty), Buffer.alloc(0));
  // Keys and IVs as strings are cut at the first NUL too.
  assert.deepStrictEqual(
    sm4.encrypt('0123456789abcdef\0zz', iv, 'x'),
    sm4.encrypt(Buffer.from('0123456789abcdef'), iv, 'x'));
});

test('mode: only a number whose int32 value is 1 selects ECB', () => {
  const twoBlocks = Buffer.alloc(32, 0x41);
  const isEcb = (out) => out.subarray(0, 16).equals(out.subarray(16, 32));
  const table = [
    { mode: 1, ecb: true },
    { mode: 1.7, ecb: true },
    { mode: 0, ecb: false },
    { mode: 2, ecb: false },
    { mode: '1', ecb: false },
    { mode: undefined, ecb: false },
    { mode: null, ecb: false },
  ];
  for (const { mode, ecb } of table) {
    assert.strictEqual(isEcb(sm4.encrypt(KEY, IV, twoBlocks, mode)), ecb, `mode ${String(mode)}`);
  }
  assert.strictEqual(isEcb(sm4.encrypt(KEY, IV, twoBlocks)), false, 'no mode is CBC');
});

test('argument errors throw in check order', () => {
  const table = [
    { args: [], message: 'argument error' },
    { args: [KEY, IV], message: 'argument error' },
    { args: [null, IV, 'x'], message: 'argument error' },
    { args: [KEY, undefined, 'x'], message: 'argument error' },
    { args: [KEY, IV, null], message: 'argument error' },
    { args: [1, IV, 'x'], message: 'argument key error' },
    { args: [{}, 1, 1], message: 'argument key error' },
    { args: [KEY, 1, 'x'], message: 'argument IV error' },
    { args: [KEY, [1], 'x'], message: 'argument IV error' },
    { args: [KEY, IV, 5], message: 'argument Data error' },
    { args: [KEY, IV, {}], message: 'argument Data error' },
  ];
  for (const method of ['encrypt', 'decrypt']) {
    for (const { args, message } of table) {
      assert.throws(() => sm4[method](...args), (e) => e instanceof Error && e.message === message,
        `${method}(${args.length} args) → ${message}`);
    }
  }
});

test('wrong sizes and bad padding give undefined without an error', () => {
  const good = sm4.encrypt(KEY, IV, 'payload');
  const table = [
    { what: '15-byte key', call: () => sm4.encrypt(Buffer.alloc(15), IV, 'x') },
    { what: '17-byte key', call: () => sm4.encrypt(Buffer.alloc(17), IV, 'x') },
    { what: '16 chars, 17 UTF-8 bytes key', call: () => sm4.encrypt('é'.padEnd(16, 'a'), IV, 'x') },
    { what: '15-byte IV', call: () => sm4.encrypt(KEY, Buffer.alloc(15), 'x') },
    { what: '15-byte IV in ECB too', call: () => sm4.encrypt(KEY, Buffer.alloc(15), 'x', ECB) },
    { what: 'decrypt wrong key size', call: () => sm4.decrypt(Buffer.alloc(15), IV, good) },
    { what: 'decrypt empty', call: () => sm4.decrypt(KEY, IV, Buffer.alloc(0)) },
    { what: 'decrypt 15 bytes', call: () => sm4.decrypt(KEY, IV, Buffer.alloc(15)) },
    { what: 'decrypt 17 bytes', call: () => sm4.decrypt(KEY, IV, Buffer.alloc(17)) },
  ];
  for (const { what, call } of table) {
    assert.strictEqual(call(), undefined, what);
  }
  // Blocks whose last decrypted byte is 0 or 17 are bad padding.
  for (const last of [0, 17, 255]) {
    const plain = Buffer.alloc(32, 1);
    plain[31] = last;
    const c = crypto.createCipheriv('sm4-cbc', KEY, IV);
    c.setAutoPadding(false);
    const cipher = Buffer.concat([c.update(plain), c.final()]);
    assert.strictEqual(sm4.decrypt(KEY, IV, cipher), undefined, `pad byte ${last}`);
  }
});

test('the same key, IV and data always give the same result (no state across calls)', () => {
  const a = sm4.encrypt(KEY, IV, 'repeat me please, twice over');
  sm4.encrypt(Buffer.alloc(16, 7), Buffer.alloc(16, 9), 'other', ECB);
  const b = sm4.encrypt(KEY, IV, 'repeat me please, twice over');
  assert.deepStrictEqual(a, b);
});

test('results are independent Buffers that survive garbage collection of others', () => {
  const outs = [];
  for (let i = 0; i < 2000; i++) outs.push(sm4.encrypt(KEY, IV, `message ${i}`));
  for (let i = 0; i < 2000; i += 97) {
    assert.strictEqual(sm4.decrypt(KEY, IV, outs[i]).toString(), `message ${i}`);
  }
});
