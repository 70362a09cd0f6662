'use strict';
// PublishPool and PublishPipe: media fed from JavaScript into the live hub, the pool's and the pipes'
// events, and their lifetimes. A subscriber attached inside the process (test hook) records what the hub
// hands it, in place of a player.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { load, runScript } = require('./helper');
const { readTags, makeFlv } = require('./flv');

const qvx = load({ hooks: true });
const hooks = qvx._test;

async function until(condition, what, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

// A pool of its own that records its events and those of its pipes as [source, name, ...args].
function recordingPool() {
  const events = [];
  const pool = new qvx.PublishPool(false, {});
  const describe = (v) => (Buffer.isBuffer(v) ? `Buffer(${v.length})` : v);
  const listen = (pipe) => {
    pipe._internalCallback = (name, ...args) => events.push(['pipe', name, ...args.map(describe)]);
  };
  pool._internalCallback = (name, pipe) => {
    events.push(['pool', name]);
    if (name === 'publishStart' && !pipe._internalCallback) listen(pipe);
  };
  return { pool, events, listen };
}

let sample;
test.before(() => {
  sample = makeFlv();
});
test.after(() => {
  if (sample) fs.rmSync(sample.dir, { recursive: true, force: true });
});

test('construction: new only, a boolean and an object, the properties set; the default pool is made once', async () => {
  assert.throws(() => qvx.PublishPool(true, {}),
    { name: 'TypeError', message: 'Use the new operator to create new PublishPool objects' });
  for (const args of [[1, {}], [true], [true, 'x'], []]) {
    assert.throws(() => qvx.createPublishPool(...args), { name: 'TypeError', message: 'Invalid constructor arguments' });
    assert.throws(() => new qvx.PublishPool(...args), { name: 'TypeError', message: 'Invalid constructor arguments' });
  }
  assert.throws(() => qvx.PublishPipe('x'),
    { name: 'TypeError', message: 'Use the new operator to create new PublishPipeWrap objects' });
  assert.throws(() => new qvx.PublishPipe(5), { name: 'TypeError', message: 'Invalid constructor arguments' });

  const options = { tag: 1 };
  const pool = qvx.createPublishPool(false, options);
  assert.ok(pool instanceof qvx.PublishPool);
  assert.ok(pool.publishId > 0);
  assert.equal(pool.options, options);
  assert.deepEqual(pool.pipes, {});
  let ready = 0;
  pool._internalCallback = (name) => { if (name === 'ready') ready++; };
  await until(() => ready === 1, 'ready');

  const first = qvx.getDefaultPublishPool();
  assert.equal(qvx.getDefaultPublishPool(), first);
  assert.equal(first.publishId, 0);
  assert.ok(first instanceof qvx.PublishPool);
  first.destroy();
  pool.destroy();
});

test('by-name queries of a name that is not published answer their empty results', () => {
  const { pool } = recordingPool();
  assert.equal(pool.getPublisherSize('none'), 0);
  assert.equal(pool.getSubscriberSize('none'), 0);
  assert.equal(pool.getPublishToken('none'), 0);
  assert.equal(pool.exists('none'), false);
  assert.equal(pool.switchPublisher('none', 1), false);
  assert.equal(pool.__releaseStream__('none', 3), false);
  assert.deepEqual(pool.getStreamNames(), []);
  assert.throws(() => pool.exists(5), { name: 'TypeError', message: 'Invalid arguments' });
  assert.throws(() => pool.switchPublisher('none', 'x'), { name: 'TypeError', message: 'Invalid arguments' });
  pool.destroy();
});

test('events in order for a pipe the hub reports; its last peer leaving lets it go with publishStop', async () => {
  const { pool, events } = recordingPool();
  await until(() => events.length === 1, 'ready');
  const publisher = hooks.hubPublisher(pool.publishId, 'reported');
  await until(() => events.some((e) => e[1] === 'publishStart'), 'publishStart');
  assert.deepEqual(pool.getStreamNames(), ['reported']);
  assert.equal(pool.exists('reported'), true);
  assert.equal(pool.getPublisherSize('reported'), 1);

  const tags = readTags(sample.file);
  const meta = tags.find((t) => t.type === 18);
  const avc = tags.find((t) => t.type === 9);
  const aac = tags.find((t) => t.type === 8);
  hooks.hubPublisherFeed(publisher.id, 18, 0, meta.data);
  hooks.hubPublisherFeed(publisher.id, 9, 0, avc.data);
  hooks.hubPublisherFeed(publisher.id, 8, 0, aac.data);
  hooks.hubPublisherFeed(publisher.id, 8, 0, tags.filter((t) => t.type === 8)[1].data);
  hooks.hubPublisherFeed(publisher.id, 9, 0, tags.filter((t) => t.type === 9)[1].data);
  const sub = hooks.hubSubscribe(pool.publishId, 'reported');
  await until(() => events.some((e) => e[1] === 'peerChanged'), 'peerChanged');
  hooks.hubUnsubscribe(sub);
  hooks.hubPublisherStop(publisher.id);
  await until(() => events.some((e) => e[1] === 'publishStop' && e[0] === 'pipe'), 'publishStop');

  const names = events.map((e) => `${e[0]}:${e[1]}`);
  // The publisher goes live on its first frame: its metadata, then each header with its track's start.
  assert.deepEqual(names, ['pool:ready', 'pool:publishStart', 'pipe:publishStart', 'pipe:metadata',
    'pipe:avcSeqHeader', 'pipe:videoStart', 'pipe:aacSeqHeader', 'pipe:audioStart',
    'pipe:peerChanged', 'pipe:peerChanged', 'pipe:peerChanged', 'pool:publishStop', 'pipe:publishStop']);
  const metadata = events.find((e) => e[1] === 'metadata')[2];
  assert.equal(metadata.width, 160);
  assert.equal(metadata.videocodecid, 7);
  assert.deepEqual(events.find((e) => e[1] === 'avcSeqHeader'), ['pipe', 'avcSeqHeader', `Buffer(${avc.data.length})`]);
  assert.deepEqual(events.filter((e) => e[1] === 'peerChanged').map((e) => e.slice(2)),
    [[1, false], [0, false], [0, true]]);
  assert.equal(pool.exists('reported'), false);
  pool.destroy();
});

test('a reported pipe is let go whenever its last peer leaves: before its report, or while another holds it', async () => {
  // label, whether the pool's report of the pipe runs before the publisher stops, whether another holder
  // (a peer on its way in or out) has the pipe when it stops.
  const cases = [
    ['the publisher leaves before the report', false, false],
    ['the publisher leaves before the report, the pipe held meanwhile', false, true],
    ['the publisher leaves after the report, the pipe held meanwhile', true, true],
  ];
  for (const [label, reportFirst, held] of cases) {
    const { pool, events } = recordingPool();
    await until(() => events.some((e) => e[1] === 'ready'), `${label}: ready`);
    const before = qvx.statFixedAlloc().PublishPipe || 0;
    const publisher = hooks.hubPublisher(pool.publishId, 'brief');
    if (reportFirst) await until(() => events.some((e) => e[1] === 'publishStart'), `${label}: publishStart`);
    const holder = held ? hooks.hubHoldPipe(pool.publishId, 'brief') : undefined;
    hooks.hubPublisherStop(publisher.id);
    await until(() => hooks.hubPendingRecords() === 0, `${label}: the reports`);
    if (held) {
      assert.equal(pool.exists('brief'), true, `${label}: let go while held`);
      hooks.hubDropPipe(holder);
    }
    await until(() => hooks.hubPendingRecords() === 0 && !pool.exists('brief'), `${label}: the name to go`);
    await until(() => (qvx.statFixedAlloc().PublishPipe || 0) === before, `${label}: the pipe to go`);
    const names = events.map((e) => `${e[0]}:${e[1]}`).filter((n) => n.endsWith('publishStart') || n.endsWith('publishStop'));
    assert.deepEqual(names, ['pool:publishStart', 'pipe:publishStart', 'pool:publishStop', 'pipe:publishStop'], label);
    pool.destroy();
  }
});

test('a missing _internalCallback is logged and the reported pipe is given back, not leaked', async () => {
  const pool = new qvx.PublishPool(false, {});
  const publisher = hooks.hubPublisher(pool.publishId, 'nobody');
  await until(() => hooks.hubPendingRecords() === 0, 'the reports to run');
  hooks.hubPublisherStop(publisher.id);
  // Without the record's reference given back the pipe would stay published.
  assert.equal(pool.exists('nobody'), false);
  pool.destroy();
});

test('an FLV fed from JavaScript reaches a subscriber with every tag, its time and its bytes', async () => {
  const { pool, events } = recordingPool();
  const pipe = pool.createPublishPipe('fed');
  const sub = hooks.hubSubscribe(pool.publishId, 'fed');
  const tags = readTags(sample.file);
  // A subscriber starts on the first keyframe; sequence headers travel apart from the frames.
  const frames = tags.filter((t) => (t.type === 8 || t.type === 9) && t.data[1] !== 0);
  const media = frames.slice(frames.findIndex((t) => t.type === 9 && (t.data[0] >> 4) === 1));
  for (const tag of tags) {
    if (tag.type === 18) {
      assert.equal(pipe.__feed__({ type: 18, timestamp: tag.timestamp,
        metadata: { width: 160, height: 240, videocodecid: 7, audiocodecid: 10, framerate: 25 } }), true);
    } else {
      // Split in two Buffers: the payload is their bytes in order.
      const cut = tag.data.length >> 1;
      assert.equal(pipe.__feed__({ type: tag.type, timestamp: tag.timestamp,
        data: [tag.data.subarray(0, cut), tag.data.subarray(cut)] }), true);
    }
  }
  assert.equal(pipe.__feed__({ type: 20, name: 'onCue', args: [{ at: 1 }, 'x'] }), true);
  assert.equal(pipe.__feed__({ type: 4, data: 1 }), true);
  await until(() => hooks.hubReceived(sub).some((p) => p.type === 4), 'every packet');
  const got = hooks.hubReceived(sub);

  const sum = (b) => b.subarray(0, 4096).reduce((a, x) => a + x, 0);
  const gotMedia = got.filter((p) => (p.type === 8 || p.type === 9) && p.kind === 0);
  assert.deepEqual(got.filter((p) => p.kind === 2 || p.kind === 4).map((p) => p.type), [9, 8], 'the headers');
  assert.equal(gotMedia.length, media.length);
  gotMedia.forEach((p, i) => {
    assert.deepEqual([p.type, p.timestamp, p.length, p.sum],
      [media[i].type, media[i].timestamp, media[i].data.length, sum(media[i].data)], `packet ${i}`);
  });
  assert.equal(got.filter((p) => p.type === 18).length, 1);
  const command = got.find((p) => p.type === 20);
  assert.ok(command && command.kind === 16 && command.length > 0);
  const control = got.find((p) => p.type === 4);
  assert.ok(control && control.kind === 32 && control.flags === 1 && control.length === 0);

  // The pool reported the pipe createPublishPipe made: the same object, not a second one.
  await until(() => events.some((e) => e[1] === 'publishStart'), 'publishStart');
  assert.deepEqual(events.filter((e) => e[1] === 'publishStart').map((e) => e[0]), ['pool', 'pipe']);
  hooks.hubUnsubscribe(sub);
  pipe.close();
  pool.destroy();
});

test('createPublishPipe: the reported pipe is the returned object; a second pool takes the reports over', async () => {
  const seen = [];
  const pool = new qvx.PublishPool(true, {});
  pool._internalCallback = (name, pipe) => { if (name === 'publishStart') seen.push(pipe); };
  const pipe = pool.createPublishPipe('once');
  assert.ok(pipe instanceof qvx.PublishPipe);
  assert.equal(pipe.name, 'once');
  assert.equal(pipe.pool, pool);
  assert.deepEqual([pipe.pubStreams, pipe.subStreams], [{}, {}]);
  await until(() => seen.length === 1, 'publishStart');
  assert.equal(seen[0], pipe);

  const second = new qvx.PublishPool(true, {});
  let secondStarts = 0;
  second._internalCallback = (name) => { if (name === 'publishStart') secondStarts++; };
  const other = second.createPublishPipe('twice');
  await until(() => secondStarts === 1, 'the second pool\'s publishStart');
  assert.equal(seen.length, 1);
  other.close();
  pipe.close();
  pool.destroy();
  second.destroy();
});

test('a pipe closed at any moment after createPublishPipe is released: its name, its object and its task', async () => {
  const data = [Buffer.alloc(100, 1)];
  // label, what runs in the turn of createPublishPipe, whether close waits for the reports first.
  const cases = [
    ['closed in the same turn', () => {}, false],
    ['fed and closed in the same turn', (pipe) => pipe.__feed__({ type: 8, timestamp: 0, data }), false],
    ['closed after the reports', () => {}, true],
  ];
  for (const [label, meanwhile, later] of cases) {
    const { pool, events } = recordingPool();
    const reported = [];
    const record = pool._internalCallback;
    pool._internalCallback = (name, object) => {
      if (name === 'publishStart') reported.push(object);
      record(name, object);
    };
    await until(() => events.some((e) => e[1] === 'ready'), 'ready');
    const before = qvx.statFixedAlloc().PublishPipe || 0;
    const pipe = pool.createPublishPipe('racy');
    meanwhile(pipe);
    if (later) await until(() => hooks.hubPendingRecords() === 0, `${label}: the reports`);
    pipe.close();
    await until(() => hooks.hubPendingRecords() === 0 && !pool.exists('racy'), `${label}: the name to go`, 3000);
    await until(() => (qvx.statFixedAlloc().PublishPipe || 0) === before, `${label}: the pipe to go`, 3000);
    // Nothing but the returned object is ever reported for it.
    assert.ok(reported.every((o) => o === pipe), `${label}: a second PublishPipe was reported`);
    pool.destroy();
  }
});

test('a pipe JavaScript closes says publishStop at once and last; a feeding pipe counts as a publisher', async () => {
  const frame = { type: 9, timestamp: 0, data: [Buffer.from([0x17, 1, 0, 0, 0, 0, 0, 0, 1, 0x65])] };
  // label, a hub publisher on the name first (the pipe is then the one the pool reports), whether
  // JavaScript feeds it, whether close waits for the pool's publishStart.
  const cases = [
    ['fed, then closed', false, true, true],
    ['made and closed without a feed', false, false, true],
    ['fed and closed in the turn it was made', false, true, false],
    ['reported for a hub publisher, fed from JavaScript too, then closed', true, true, true],
  ];
  for (const [label, reported, fed, waitStart] of cases) {
    const { pool, events, listen } = recordingPool();
    let started = null;
    const record = pool._internalCallback;
    pool._internalCallback = (name, object) => {
      if (name === 'publishStart') started = object;
      record(name, object);
    };
    await until(() => events.some((e) => e[1] === 'ready'), `${label}: ready`);
    const publisher = reported ? hooks.hubPublisher(pool.publishId, 'closing') : null;
    if (reported) await until(() => started, `${label}: the reported pipe`);
    const pipe = reported ? started : pool.createPublishPipe('closing');
    if (!reported) listen(pipe);
    if (fed) assert.equal(pipe.__feed__(frame), true, label);
    const publishers = (reported ? 1 : 0) + (fed ? 1 : 0);
    assert.equal(pipe.getPublisherSize(), publishers, `${label}: the pipe's publishers`);
    assert.equal(pool.getPublisherSize('closing'), publishers, `${label}: the pool's publishers of the name`);
    if (waitStart) await until(() => started === pipe && hooks.hubPendingRecords() === 0, `${label}: publishStart`);

    const before = events.length;
    pipe.close();
    const told = events.slice(before).map((e) => `${e[0]}:${e[1]}`);
    assert.deepEqual(told, waitStart ? ['pool:publishStop', 'pipe:publishStop'] : [], `${label}: at the close`);
    assert.equal(pipe.__feed__(frame), false, `${label}: a feed after the close`);
    assert.equal(pipe.getPublisherSize(), 0, label);
    if (!reported) assert.equal(pool.getPublisherSize('closing'), 0, `${label}: the feeder is no publisher any more`);
    pipe.close();

    if (publisher) hooks.hubPublisherStop(publisher.id);
    await until(() => hooks.hubPendingRecords() === 0 && !pool.exists('closing'), `${label}: the name to go`);
    // Reports made before the close and delivered after it tell nothing more of the pipe.
    const ends = events.map((e) => `${e[0]}:${e[1]}`).filter((n) => /publish(Start|Stop)$/.test(n));
    assert.deepEqual(ends, waitStart ? ['pool:publishStart', 'pipe:publishStart', 'pool:publishStop', 'pipe:publishStop']
      : [], `${label}: every start and stop`);
    assert.equal(events.filter((e) => e[0] === 'pipe').at(-1)?.[1], waitStart ? 'publishStop' : undefined, label);
    pool.destroy();
  }
});

test('__feed__ refuses what is not a packet', () => {
  const { pool } = recordingPool();
  const pipe = pool.createPublishPipe('checks');
  const invalid = { name: 'TypeError', message: 'Invalid arguments' };
  assert.throws(() => pipe.__feed__(5), invalid);
  assert.throws(() => pipe.__feed__(), invalid);
  assert.throws(() => pipe.__feed__({ type: 9, timestamp: 0, data: Buffer.alloc(4) }), invalid);
  assert.throws(() => pipe.__feed__({ type: 9, timestamp: 0, data: [Buffer.alloc(4), 'text'] }), invalid);
  assert.throws(() => pipe.__feed__({ type: 8, timestamp: 0, data: [new Uint16Array(2)] }), invalid);
  assert.throws(() => pipe.__feed__({ type: 18, timestamp: 0 }), { name: 'TypeError', message: 'Invalid metadata' });
  assert.equal(pipe.__feed__({ type: 10 }), false);
  assert.equal(pipe.__feed__({ type: 20 }), false, 'a command without a name');
  // Larger than any message the hub carries: refused whole, not cut.
  assert.equal(pipe.__feed__({ type: 9, timestamp: 0, data: [Buffer.alloc(16 << 20), Buffer.alloc(1)] }), false);
  assert.throws(() => pipe.switchPublisher('x'), invalid);
  assert.equal(pipe.switchPublisher(99), false, 'a token never handed out');
  assert.equal(pipe.__releaseStream__(3), true);

  const before = qvx.statFixedAlloc();
  for (let i = 0; i < 50; i++) assert.throws(() => pipe.__feed__({ type: 9, timestamp: 0, data: ['x'] }), invalid);
  const after = qvx.statFixedAlloc();
  assert.equal(after.PPacket || 0, before.PPacket || 0, 'refused packets go back to their pool');

  assert.equal(pipe.close(), pipe);
  assert.equal(pipe.__feed__({ type: 9, timestamp: 0, data: [Buffer.alloc(4)] }), false);
  assert.equal(pipe.getPublisherSize(), 0);
  assert.equal(pipe.getPublishToken(), 0);
  assert.equal(pipe.switchPublisher(7), false);
  assert.equal(pipe.__releaseStream__(1), false);
  pool.destroy();
});

test('switchPublisher between two publishers: refused tokens answer false, time never goes back', async () => {
  const { pool } = recordingPool();
  const a = hooks.hubPublisher(pool.publishId, 'switch');
  const b = hooks.hubPublisher(pool.publishId, 'switch');
  assert.equal(pool.getPublisherSize('switch'), 2);
  assert.equal(pool.getPublishToken('switch'), a.token);
  assert.equal(pool.switchPublisher('switch', 1000), false);
  const sub = hooks.hubSubscribe(pool.publishId, 'switch');
  const tags = readTags(sample.file).filter((t) => t.type === 8 || t.type === 9);
  // b's clock runs 5 s ahead of a's, as two encoders started apart would.
  let switched = false;
  for (const tag of tags) {
    hooks.hubPublisherFeed(a.id, tag.type, tag.timestamp, tag.data);
    hooks.hubPublisherFeed(b.id, tag.type, tag.timestamp + 5000, tag.data);
    if (!switched && tag.timestamp >= 1000) {
      assert.equal(pool.switchPublisher('switch', b.token), true);
      assert.equal(pool.getPublishToken('switch'), b.token);
      switched = true;
    }
  }
  await until(() => hooks.hubReceived(sub).filter((p) => p.type === 9).length > 0, 'video');
  const got = hooks.hubReceived(sub).filter((p) => p.kind === 0);
  for (const type of [8, 9]) {
    const times = got.filter((p) => p.type === type).map((p) => p.runningTime);
    for (let i = 1; i < times.length; i++) {
      assert.ok(times[i] >= times[i - 1], `type ${type}: time ${times[i]} after ${times[i - 1]}`);
      assert.ok(times[i] - times[i - 1] < 200, `type ${type}: a gap from ${times[i - 1]} to ${times[i]}`);
    }
    assert.ok(times[times.length - 1] < 5000, 'b\'s clock is mapped onto the pipe\'s');
  }
  hooks.hubUnsubscribe(sub);
  hooks.hubPublisherStop(a.id);
  hooks.hubPublisherStop(b.id);
  pool.destroy();
});

test('__releaseStream__: flag 1 stops the publishers, flag 2 then the subscribers', () => {
  const { pool } = recordingPool();
  const publisher = hooks.hubPublisher(pool.publishId, 'release');
  const sub = hooks.hubSubscribe(pool.publishId, 'release', false);
  assert.equal(pool.getSubscriberSize('release'), 1);
  assert.equal(pool.__releaseStream__('release', 1), true);
  assert.equal(hooks.hubPublisherClosed(publisher.id), 1);
  assert.equal(hooks.hubCounts(sub).publisherGone, 0);
  assert.equal(pool.__releaseStream__('release', 3), true);
  assert.equal(hooks.hubPublisherClosed(publisher.id), 2);
  assert.equal(hooks.hubCounts(sub).publisherGone, 1);

  const pipe = pool.createPublishPipe('release');
  assert.equal(pipe.getPublisherSize(), 1);
  assert.equal(pipe.getSubscriberSize(), 1);
  assert.equal(pipe.getPublishToken(), publisher.token);
  assert.equal(pipe.__releaseStream__(2), true);
  assert.equal(hooks.hubPublisherClosed(publisher.id), 2);
  assert.equal(hooks.hubCounts(sub).publisherGone, 2);
  pipe.close();
  assert.equal(hooks.hubPublisherClosed(publisher.id), 3, 'close stops the publishers');
  hooks.hubUnsubscribe(sub);
  hooks.hubPublisherStop(publisher.id);
  pool.destroy();
});

test('pools and pipes collected while packets are in flight: nothing reaches them, everything is given back', () => {
  const r = runScript(`
    const q = require(process.env.MODULE);
    const hooks = q._test;
    const ids = [];
    for (let round = 0; round < 6; round++) {
      let pool = new q.PublishPool(false, {});
      pool._internalCallback = () => {};
      ids.push(pool.publishId);
      let pipe = pool.createPublishPipe('gc');
      pipe._internalCallback = () => {};
      const sub = hooks.hubSubscribe(pool.publishId, 'gc', false);
      const data = [Buffer.alloc(2000, round)];
      pipe.__feed__({ type: 18, timestamp: 0, metadata: { width: 1 } });
      for (let i = 0; i < 3000; i++) pipe.__feed__({ type: 8, timestamp: i, data });
      hooks.hubUnsubscribe(sub);
      if (round % 2) pipe.close();
      pool.destroy();
      pipe = null;
      pool = null;
      global.gc();
    }
    const check = (n) => setTimeout(() => {
      global.gc();
      // A pipe not closed keeps its object (and so its pool) until it is closed.
      if (hooks.hubPendingRecords() === 0 && ids.every((id, round) => hooks.hubManagerExists(id) === !(round % 2))) {
        console.log('clean');
        return;
      }
      if (n === 0) { console.log('left', hooks.hubPendingRecords(), ids.map(hooks.hubManagerExists)); return; }
      check(n - 1);
    }, 20);
    check(200);
  `, { hooks: true, gc: true, timeoutMs: 30000 });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'clean');
});

test('createPublishPipe: a name that is no stream name is a RangeError that names it; a destroyed pool makes no pipe', async () => {
  const { pool, events } = recordingPool();
  for (const name of ['', 'x'.repeat(1 << 20), 'a\u0001b'])
    assert.throws(() => pool.createPublishPipe(name), { name: 'RangeError', message: /^name / }, `${name.length} bytes`);
  assert.throws(() => pool.createPublishPipe(5), TypeError);
  const before = pool.createPublishPipe('before');
  await until(() => events.some(([s, n]) => s === 'pool' && n === 'publishStart'), 'publishStart of before');
  pool.destroy();
  // A destroyed pool tells of no new stream, and makes none to tell of.
  assert.throws(() => pool.createPublishPipe('after'), { message: 'The publish pool is destroyed' });
  assert.equal(pool.exists('after'), false);
  // The pipe it told of goes on to its end.
  assert.equal(before.__feed__({ type: 18, timestamp: 0, metadata: { width: 2 } }), true);
  before.close();
  assert.deepEqual(events.filter(([s, n]) => s === 'pool' && n !== 'ready').map(([, n]) => n), ['publishStart', 'publishStop']);

  const defaultPool = qvx.getDefaultPublishPool();
  defaultPool._internalCallback = () => {};
  defaultPool.destroy();
  assert.throws(() => defaultPool.createPublishPipe('after'), { message: 'The publish pool is destroyed' });
  assert.notEqual(qvx.getDefaultPublishPool(), defaultPool);
  qvx.getDefaultPublishPool().destroy();
});

test('a publishId that names no pool is refused by start, in words, and the same object starts once it names one', async () => {
  // Each gives the front and the options object it reads when it starts.
  const cases = [
    ['RTMPServer', () => {
      const options = qvx.createRTMPOptions(true);
      options.rtmpHost = '127.0.0.1';
      options.rtmpPort = 0;
      return [qvx.createRTMPServer(options), options];
    }],
    ['RTMPConnector', () => {
      const options = qvx.createRTMPOptions(false);
      return [qvx.createRTMPConnector(options), options];
    }],
    ['RTSPConnector', () => {
      const options = { numOfThreads: 1, publishId: 0 };
      return [qvx.createRTSPConnector(options), options];
    }],
  ];
  const own = new qvx.PublishPool(false, {});
  const destroyed = new qvx.PublishPool(false, {});
  destroyed.destroy();
  for (const [label, make] of cases) {
    const [front, options] = make();
    front.emit = () => {};
    for (const id of [own.publishId + 1000, destroyed.publishId]) {
      options.publishId = id;
      const answers = [];
      front.start((error) => answers.push(error));
      assert.equal(answers.length, 1, label);
      assert.ok(answers[0] instanceof Error, `${label} ${id}: ${answers[0]}`);
      assert.equal(answers[0].message, `publishId ${id} names no publish pool`, label);
    }
    options.publishId = own.publishId;
    const answers = [];
    front.start((error) => answers.push(error));
    assert.equal(answers[0], null, `${label}: ${answers[0] && answers[0].message}`);
    front.close();
  }
  own.destroy();
});
