'use strict';
// Conversions between JavaScript values and variants, AMF values, addresses and media packets.
const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const vm = require('node:vm');
const { load } = require('./helper');

const qvx = load({ hooks: true });
const hooks = qvx._test;

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const invalid = { name: 'TypeError', message: 'Invalid arguments' };

function nested(depth) {
  let v = { leaf: 1 };
  for (let i = 0; i < depth; i++) v = { v };
  return v;
}
function cyclicObject() { const a = { x: 1 }; a.self = { back: a }; return a; }
function cyclicArray() { const a = [1]; a.push([a]); return a; }

test('variants: every value comes back with its value; integers stay integers only where the variant can', () => {
  // value, reported type, held by the integer class
  const cases = [
    [0, 4, true], [1, 4, true], [0x0FFFFFFF, 4, true],
    [0x10000000, 5, false], [-1, 5, false], [-2147483648, 5, false], [4294967295, 5, false], [3000000000, 5, false],
    [1.5, 5, false], [-0, 5, false], [Number.MAX_SAFE_INTEGER, 5, false],
    [true, 3, false], [false, 2, false], [null, 1, false], [undefined, 0, false],
    ['text', 6, false], ['ünïcødé ✓', 6, false], ['', 6, false],
  ];
  for (const [value, type, isInt] of cases) {
    const r = hooks.roundTripVar(value);
    assert.ok(Object.is(r.value, value), `${value} came back as ${r.value}`);
    assert.equal(r.type, type, `type of ${value}`);
    assert.equal(r.isInt, isInt, `class of ${value}`);
  }
  const tree = { a: 1, b: [1, 'two', [3, { c: null }]], d: { e: true, f: -7.25 }, g: Buffer.from([0, 1, 2, 255]) };
  assert.deepEqual(hooks.roundTripVar(tree).value, tree);
  assert.deepEqual(hooks.roundTripVar([undefined, () => 1]).value, [undefined, undefined]);
  assert.equal(hooks.roundTripVar(() => 1), null, 'a function has no variant');
  assert.deepEqual(hooks.roundTripVar({ f() {} }).value, { f: undefined });
});

test('variants: values that hold themselves or nest too deep are refused', () => {
  assert.throws(() => hooks.roundTripVar(cyclicObject()), invalid);
  assert.throws(() => hooks.roundTripVar(cyclicArray()), invalid);
  assert.throws(() => hooks.roundTripVar(nested(100)), invalid);
  assert.deepEqual(hooks.roundTripVar(nested(50)).value, nested(50));
  // Shared but not cyclic: copied, and bounded when the sharing would multiply the copies.
  const shared = { v: 1 };
  assert.deepEqual(hooks.roundTripVar({ a: shared, b: shared }).value, { a: { v: 1 }, b: { v: 1 } });
  let dag = [0];
  for (let i = 0; i < 30; i++) dag = [dag, dag];
  assert.throws(() => hooks.roundTripVar(dag), invalid);
});

test('AMF: values survive encoding and decoding in AMF0 and AMF3', () => {
  const date = new Date(1400000000123);
  const scalars = [0, -1, 3000000000, 1.5, -0.25, true, false, null, undefined, 'text', 'ünï', ''];
  for (const encoding of [0, 3]) {
    for (const value of scalars) {
      assert.ok(Object.is(hooks.roundTripAMF(value, encoding).value, value), `${value} in AMF${encoding}`);
    }
    assert.equal(hooks.roundTripAMF(date, encoding).value.getTime(), date.getTime());
    const object = { name: 'x', n: 2, inner: { list: 'y', ok: true } };
    assert.deepEqual(hooks.roundTripAMF(object, encoding).value, object);
    assert.deepEqual(hooks.roundTripAMF(Buffer.from('bytes'), encoding).value, Buffer.from('bytes'));
  }
  // AMF0 arrays travel as ECMA arrays (named members); AMF3 keeps dense arrays and their named members.
  assert.deepEqual(hooks.roundTripAMF([1, 'a'], 0).value, { 0: 1, 1: 'a' });
  const dense = [1, 'a', [2]];
  dense.extra = 'named';
  const back = hooks.roundTripAMF(dense, 3).value;
  assert.ok(Array.isArray(back));
  assert.deepEqual([...back], [1, 'a', [2]]);
  assert.equal(back.extra, 'named');
  assert.equal(hooks.roundTripAMF(() => 1, 0), null, 'a function has no AMF value');
});

test('AMF: shared objects stay shared, cycles and deep values are refused in both encodings', () => {
  const shared = { v: 1 };
  const r = hooks.roundTripAMF({ a: shared, b: shared }, 3);
  assert.equal(r.value.a, r.value.b, 'one JavaScript object for one AMF3 reference');
  assert.equal(r.direct.a, r.direct.b);
  for (const encoding of [0, 3]) {
    assert.throws(() => hooks.roundTripAMF(cyclicObject(), encoding), invalid);
    assert.throws(() => hooks.roundTripAMF(cyclicArray(), encoding), invalid);
    assert.throws(() => hooks.roundTripAMF(nested(100), encoding), invalid);
  }
  // 41 objects, 2^40 paths: AMF3 carries it by reference, AMF0 would write every path out.
  let dag = { leaf: true };
  for (let i = 0; i < 40; i++) dag = { l: dag, r: dag };
  const amf3 = hooks.roundTripAMF(dag, 3);
  assert.equal(amf3.value.l, amf3.value.r);
  assert.equal(amf3.value.l.l.l, amf3.value.r.r.r);
  assert.throws(() => hooks.roundTripAMF(dag, 0), invalid);
});

// AMF0 bytes of a string and of an ECMA array of numbers.
function amf0String(s) { const b = Buffer.from(s); return Buffer.concat([Buffer.from([2, b.length >> 8, b.length & 255]), b]); }
function amf0Number(n) { const b = Buffer.alloc(9); b[0] = 0; b.writeDoubleBE(n, 1); return b; }
function amf0Ecma(obj) {
  const parts = [Buffer.from([8, 0, 0, 0, Object.keys(obj).length])];
  for (const [k, v] of Object.entries(obj)) parts.push(amf0String(k).subarray(1), amf0Number(v));
  parts.push(Buffer.from([0, 0, 9]));
  return Buffer.concat(parts);
}

test('media packets: header fields, Buffers over every block, "@setDataFrame" stripped and metadata decoded', () => {
  const video = Buffer.alloc(20000, 7);
  video[0] = 0x17;
  const tag = hooks.flvTag(9, video);
  assert.deepEqual(
    { type: tag.type, size: tag.size, timestamp: tag.timestamp, absTime: tag.absTime, duration: tag.duration,
      channelId: tag.channelId, streamId: tag.streamId },
    { type: 9, size: 20000, timestamp: 1234, absTime: -5, duration: 1234, channelId: 6, streamId: 1 });
  assert.equal(tag.data.length, 3, 'one Buffer per 8 KB block');
  assert.deepEqual(Buffer.concat(tag.data), video);
  assert.equal(tag.metadata, undefined);

  const meta = Buffer.concat([amf0String('onMetaData'), amf0Ecma({ duration: 10, width: 640 })]);
  const framed = Buffer.concat([amf0String('@setDataFrame'), meta]);
  for (const payload of [framed, meta]) {
    const t = hooks.flvTag(18, payload);
    assert.equal(t.size, meta.length);
    assert.deepEqual(Buffer.concat(t.data), meta);
    assert.deepEqual(t.metadata, { duration: 10, width: 640 });
  }
  const broken = hooks.flvTag(18, Buffer.concat([amf0String('onMetaData'), Buffer.from([8, 0, 0])]));
  assert.equal(broken.metadata, undefined, 'malformed metadata: the tag without the decoded object');
});

test('media packets: the packet lives exactly as long as its Buffers, and an empty one is freed at once', async () => {
  // Let the Buffers of earlier tests go first.
  for (let i = 0, last = -1; i < 50 && hooks.packetCount() !== last; i++) {
    last = hooks.packetCount();
    await settle();
  }
  const base = hooks.packetCount();
  hooks.flvTag(8);
  hooks.flvTag(8, Buffer.alloc(0));
  assert.equal(hooks.packetCount(), base, 'an empty payload does not leak its packet');
  let tag = hooks.flvTag(8, Buffer.alloc(9000, 1));
  let first = tag.data[0];
  tag = null;
  await settle();
  assert.equal(hooks.packetCount(), base + 1, 'one Buffer still holds the packet');
  assert.equal(first[0], 1);
  assert.ok(qvx.statFixedAlloc().PPacket >= 1, 'the live packet shows in the pool statistics');
  first = null;
  for (let i = 0; i < 50 && hooks.packetCount() !== base; i++) await settle();
  assert.equal(hooks.packetCount(), base, 'the last Buffer to go frees the packet');
});

async function settle() {
  gc();
  await new Promise((r) => setImmediate(r));
  await new Promise((r) => setTimeout(r, 5));
}

test('statFixedAlloc lists the named pools with live objects and the bytes they hold', () => {
  const keep = [qvx.createRTMPOptions(true), qvx.createRTMPOptions(false)];
  const stats = qvx.statFixedAlloc();
  assert.equal(typeof stats.totalFixedAlloc, 'number');
  assert.ok(stats.totalFixedAlloc > 0);
  assert.ok(stats.NWOptionItem >= 23, 'the option items of the two stores are live');
  for (const [name, count] of Object.entries(stats)) assert.ok(Number.isInteger(count) && count > 0, name);
  assert.equal(keep.length, 2);
});

test('Buffers over a buffer\'s blocks share its memory, one per block', async () => {
  const size = 3 * 8192 + 100;
  const parts = hooks.blockBuffers(size);
  assert.deepEqual(parts.map((b) => b.length), [8192, 8192, 8192, 100]);
  const expected = Buffer.alloc(size);
  for (let i = 0; i < size; i++) expected[i] = i % 251;
  assert.deepEqual(Buffer.concat(parts), expected);
  assert.equal(hooks.blockBuffers(0).length, 0);
});

test('commands order by transaction id, highest first', () => {
  assert.deepEqual([[5, 3], [3, 3], [3, 5], [2 ** 40, 1], [-1, 0]].map(([a, b]) => hooks.compareIds(a, b)), [-1, 0, 1, -1, 1]);
});

test('socket addresses, error names and property names', () => {
  assert.deepEqual(hooks.sockAddr('127.0.0.1', 1935), { address: '127.0.0.1', family: 'IPv4', port: 1935 });
  assert.deepEqual(hooks.sockAddr('::1', 443), { address: '::1', family: 'IPv6', port: 443 });
  assert.deepEqual(hooks.sockAddr('not an address', 1), { address: '' });
  const names = hooks.names();
  assert.equal(names.props.length, 56);
  assert.deepEqual([names.props[0], names.props[17], names.props[41], names.props[55]],
    ['clientId', '_internalCallback', 'absTime', 'pipes']);
  assert.deepEqual(names.errors.map((e) => e.message),
    ['ENOMEM', 'EINITSTUB', 'ECONNECT', 'ENOTCONNECTED', 'ECLOSED', 'ESTATE', 'ECONNECTING', 'ECONNECTED', 'EINTERNAL', 'ENOTFOUND']);
  assert.ok(names.errors.every((e) => e instanceof Error));
});
