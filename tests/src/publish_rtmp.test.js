'use strict';
// Media fed from JavaScript reaches a real RTMP player: an RTMP server hosted in the process (test hook)
// plays the default pool's pipe to ffmpeg, whose recording ffprobe and the FLV reader then check.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { load, runScript } = require('./helper');
const { readTags, makeFlv } = require('./flv');
const { peerEnv } = require('./peers');
const { rtmpConnect, rtmpMessage, commandMessage, amfString, amfNumber, amfNull } = require('./rtmpclient');

const qvx = load({ hooks: true });
const hooks = qvx._test;

async function until(condition, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

const isKeyframe = (t) => t.type === 9 && (t.data[0] >> 4) === 1;
// Frames only: AAC raw data and AVC NAL units, not headers or the muxer's end-of-sequence tag.
const isFrame = (t) => (t.type === 8 || t.type === 9) && t.data[1] === 1;

test('an FLV fed from JavaScript plays to ffmpeg over RTMP: its streams, frames and times as fed',
  async (t) => {
    const sample = makeFlv({ seconds: 2 });
    t.after(() => fs.rmSync(sample.dir, { recursive: true, force: true }));
    const out = path.join(sample.dir, 'played.flv');

    const pool = qvx.getDefaultPublishPool();
    pool._internalCallback = () => {};
    const pipe = pool.createPublishPipe('fedlive');
    const peers = [];
    pipe._internalCallback = (name, count, isPublisher) => {
      if (name === 'peerChanged') peers.push([count, isPublisher]);
    };
    const port = hooks.startExampleServer();
    t.after(() => {
      hooks.stopExampleServer();
      pool.destroy();
    });

    const player = spawn('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-rw_timeout', '2000000', '-i',
      `rtmp://127.0.0.1:${port}/live/fedlive`, '-c', 'copy', '-f', 'flv', out], { stdio: ['ignore', 'ignore', 'pipe'], env: peerEnv() });
    let stderr = '';
    player.stderr.on('data', (d) => { stderr += d; });
    const exited = new Promise((resolve) => player.on('exit', resolve));
    try {
      await until(() => peers.some(([count, isPublisher]) => count === 1 && !isPublisher), 'the player to subscribe');
    } catch (error) {
      player.kill('SIGKILL');
      throw new Error(`${error.message}: ${stderr}`);
    }

    const tags = readTags(sample.file);
    pipe.__feed__({ type: 18, timestamp: 0,
      metadata: { width: 160, height: 120, videocodecid: 7, audiocodecid: 10, framerate: 25, audiosamplerate: 44100 } });
    for (const tag of tags.filter((x) => x.type !== 18))
      assert.equal(pipe.__feed__({ type: tag.type, timestamp: tag.timestamp, data: [tag.data] }), true);
    // A live play does not end by itself: the player ends its input once nothing has come for a while,
    // and writes its file.
    const timer = setTimeout(() => player.kill('SIGKILL'), 15000);
    await exited;
    clearTimeout(timer);
    pipe.close();
    assert.ok(fs.existsSync(out), stderr);

    const probe = spawnSync('ffprobe', ['-v', 'error', '-count_packets', '-show_entries',
      'stream=codec_type,codec_name,nb_read_packets', '-of', 'json', out], { encoding: 'utf8', env: peerEnv() });
    assert.equal(probe.status, 0, probe.stderr);
    const streams = JSON.parse(probe.stdout).streams;
    const byType = Object.fromEntries(streams.map((s) => [s.codec_type, s]));
    assert.equal(byType.video?.codec_name, 'h264');
    assert.equal(byType.audio?.codec_name, 'aac');

    // Every frame from the first keyframe on, with its time.
    const frames = tags.filter(isFrame);
    const fed = frames.slice(frames.findIndex(isKeyframe));
    const played = readTags(out).filter(isFrame);
    for (const type of [9, 8]) {
      const want = fed.filter((x) => x.type === type);
      const got = played.filter((x) => x.type === type);
      assert.equal(Number(byType[type === 9 ? 'video' : 'audio'].nb_read_packets), got.length);
      assert.equal(got.length, want.length, `type ${type} frames`);
      // The player's file starts its own clock at 0: times count from each track's first frame.
      const base = got[0].timestamp - want[0].timestamp;
      assert.deepEqual(got.map((x) => x.timestamp - base), want.map((x) => x.timestamp), `type ${type} times`);
      assert.deepEqual(got.map((x) => x.data.length), want.map((x) => x.data.length), `type ${type} sizes`);
    }
  });

test('switchPublisher between two publishers of a played name: the player sees no time go back', async (t) => {
  const sample = makeFlv({ seconds: 2 });
  t.after(() => fs.rmSync(sample.dir, { recursive: true, force: true }));
  const out = path.join(sample.dir, 'switched.flv');
  const pool = qvx.getDefaultPublishPool();
  pool._internalCallback = () => {};
  const a = hooks.hubPublisher(0, 'switchlive');
  const b = hooks.hubPublisher(0, 'switchlive');
  const port = hooks.startExampleServer();
  t.after(() => {
    hooks.hubPublisherStop(a.id);
    hooks.hubPublisherStop(b.id);
    hooks.stopExampleServer();
    pool.destroy();
  });

  // Warnings on: the player complains of any time that goes back.
  const player = spawn('ffmpeg', ['-hide_banner', '-loglevel', 'warning', '-y', '-rw_timeout', '2000000', '-i',
    `rtmp://127.0.0.1:${port}/live/switchlive`, '-c', 'copy', '-f', 'flv', out], { stdio: ['ignore', 'ignore', 'pipe'], env: peerEnv() });
  let stderr = '';
  player.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => player.on('exit', resolve));
  await until(() => pool.getSubscriberSize('switchlive') === 1, 'the player to subscribe');

  // b's clock runs 5 s ahead of a's, as two encoders started apart would.
  const tags = readTags(sample.file).filter((x) => x.type === 8 || x.type === 9);
  let switched = false;
  for (const tag of tags) {
    hooks.hubPublisherFeed(a.id, tag.type, tag.timestamp, tag.data);
    hooks.hubPublisherFeed(b.id, tag.type, tag.timestamp + 5000, tag.data);
    if (!switched && tag.timestamp >= 1000) {
      assert.equal(pool.switchPublisher('switchlive', b.token), true);
      switched = true;
    }
  }
  const timer = setTimeout(() => player.kill('SIGKILL'), 15000);
  await exited;
  clearTimeout(timer);

  assert.doesNotMatch(stderr, /non[- ]?monoton/i);
  const played = readTags(out).filter(isFrame);
  for (const type of [8, 9]) {
    const times = played.filter((x) => x.type === type).map((x) => x.timestamp);
    assert.ok(times.length > 20, `type ${type}: ${times.length} frames`);
    for (let i = 1; i < times.length; i++) {
      assert.ok(times[i] >= times[i - 1], `type ${type}: ${times[i]} after ${times[i - 1]}`);
      assert.ok(times[i] - times[i - 1] < 200, `type ${type}: a gap from ${times[i - 1]} to ${times[i]}`);
    }
  }
});

test('RTMP publishers that leave before the pool hears of their pipes leave no name, pipe or object', async (t) => {
  const pool = qvx.getDefaultPublishPool();
  const started = [];
  const stopped = [];
  pool._internalCallback = (name, pipe) => {
    if (name === 'publishStart') started.push(pipe.name);
    if (name === 'publishStop') stopped.push(pipe.name);
  };
  const port = hooks.startExampleServer();
  t.after(() => {
    hooks.stopExampleServer();
    pool.destroy();
  });
  const before = qvx.statFixedAlloc().PublishPipe || 0;
  const publish = (name) => Buffer.concat([
    commandMessage(Buffer.concat([amfString('createStream'), amfNumber(2), amfNull()])),
    commandMessage(Buffer.concat([amfString('publish'), amfNumber(0), amfNull(), amfString(name), amfString('live')]), 1),
  ]);

  // The publisher's whole life passes while this thread is busy: its pipe is made and let go before the
  // pool's report of it can run.
  const client = require.resolve('./rtmpclient');
  const names = [];
  for (let i = 0; i < 3; i++) {
    const name = `gone${i}`;
    names.push(name);
    const { status, stdout, stderr } = runScript(`
      const { rtmpConnect, commandMessage, amfString, amfNumber, amfNull } = require(${JSON.stringify(client)});
      const publish = ${publish.toString()};
      rtmpConnect(${port}, 'live', { leave: false, waitMs: 5000,
        onAccepted: (socket) => socket.write(publish(${JSON.stringify(name)})),
        onCommand: (socket, text) => {
          if (text.includes('NetStream.Publish.Start')) { console.log('started'); socket.resetAndDestroy(); }
        } });
    `);
    assert.equal(status, 0, stderr);
    assert.match(stdout, /started/);
    const end = Date.now() + 5000;
    while (pool.getPublisherSize(name) !== 0 && Date.now() < end);
    assert.equal(pool.getPublisherSize(name), 0, `${name}: the publisher to leave`);
  }
  // Publishers that publish and reset at once, many at a time: the pipe comes and goes at any moment
  // around the pool's report of it.
  for (let round = 0; round < 5; round++) {
    await Promise.all(Array.from({ length: 10 }, (_, i) => {
      const name = `racy${round}_${i}`;
      names.push(name);
      return rtmpConnect(port, 'live', { leave: false, waitMs: 5000,
        onAccepted: (socket) => { socket.write(publish(name)); socket.resetAndDestroy(); } });
    }));
  }

  await until(() => hooks.hubPendingRecords() === 0 && names.every((n) => !pool.exists(n)), 'the names to go')
    .catch((error) => { throw new Error(`${error.message}: ${names.filter((n) => pool.exists(n))} left`); });
  await until(() => (qvx.statFixedAlloc().PublishPipe || 0) <= before, 'the pipes to go');
  for (const name of names.slice(0, 3)) {
    assert.ok(started.includes(name), `${name}: publishStart`);
    assert.ok(stopped.includes(name), `${name}: publishStop`);
  }
});

// What each pipe of pool whose name starts with prefix hears, from its publishStart on: name -> events.
function hearPipes(pool, prefix) {
  const heard = new Map();
  pool._internalCallback = (event, pipe) => {
    if (event !== 'publishStart' || !pipe.name.startsWith(prefix)) return;
    const events = [];
    heard.set(pipe.name, events);
    pipe._internalCallback = (name) => events.push(name);
  };
  return heard;
}

const HEADERS = ['metadata', 'avcSeqHeader', 'aacSeqHeader'];
const heardAll = (heard, count) =>
  heard.size === count && [...heard.values()].every((events) => HEADERS.every((k) => events.includes(k)));

// count pipes were heard, each publishStart first, then its metadata and both headers once.
function assertEachHeardOnce(heard, count) {
  const summary = [...heard].map(([name, events]) => `${name}: ${HEADERS.filter((k) => events.includes(k))}`).join('; ');
  assert.equal(heard.size, count, summary);
  for (const [name, events] of heard) {
    for (const kind of HEADERS)
      assert.equal(events.filter((e) => e === kind).length, 1, `${name} hears ${kind} once: ${events}`);
    assert.equal(events[0], 'publishStart', `${name}: ${events}`);
  }
}

test('a publisher that sends its metadata, headers and first frames with its publish, not waiting for the answer: every pipe hears them', async (t) => {
  const sample = makeFlv({ seconds: 1 });
  const tags = readTags(sample.file);
  const meta = tags.find((tag) => tag.type === 18);
  const avc = tags.find((tag) => tag.type === 9);
  const aac = tags.find((tag) => tag.type === 8);
  const frames = tags.filter((tag) => tag !== meta && tag !== avc && tag !== aac && tag.type !== 18).slice(0, 20);
  const pool = qvx.getDefaultPublishPool();
  const heard = hearPipes(pool, 'eager');
  const port = hooks.startExampleServer();
  t.after(() => {
    hooks.stopExampleServer();
    pool.destroy();
    fs.rmSync(sample.dir, { recursive: true, force: true });
  });
  const complete = () => heardAll(heard, 8);
  // createStream, publish on the stream it will be given, "@setDataFrame", both headers and the first
  // frames: one write, right after "connect".
  await Promise.all(Array.from({ length: 8 }, (_, i) => rtmpConnect(port, 'live', { leave: false, waitMs: 15000,
    onConnectSent: (socket) => {
      socket.write(Buffer.concat([
        commandMessage(Buffer.concat([amfString('createStream'), amfNumber(2), amfNull()])),
        commandMessage(Buffer.concat([amfString('publish'), amfNumber(3), amfNull(), amfString(`eager${i}`),
          amfString('live')]), 1, 8),
        rtmpMessage(18, Buffer.concat([amfString('@setDataFrame'), meta.data]), 1, 4),
        rtmpMessage(9, avc.data, 1, 6),
        rtmpMessage(8, aac.data, 1, 4),
        ...frames.map((tag) => rtmpMessage(tag.type, tag.data, 1, tag.type === 9 ? 6 : 4, tag.timestamp)),
      ]));
      until(complete, 'the pipes to hear all', 15000).catch(() => {}).then(() => socket.destroy());
    } })));
  assertEachHeardOnce(heard, 8);
});

test('every pipe publishStart announces hears its metadata and sequence headers once, though they came before its object', async (t) => {
  if (spawnSync('ffmpeg', ['-version'], { env: peerEnv() }).status !== 0) {
    t.skip('ffmpeg missing');
    return;
  }
  const pool = qvx.getDefaultPublishPool();
  const heard = hearPipes(pool, 'enc');
  const port = hooks.startExampleServer();
  // Encoders send @setDataFrame and both sequence headers right after "publish".
  const publishers = Array.from({ length: 8 }, (_, i) => spawn('ffmpeg', ['-nostdin', '-loglevel', 'error', '-re',
    '-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-g', '25', '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', '-b:a', '64k', '-f', 'flv', `rtmp://127.0.0.1:${port}/live/enc${i}`],
  { stdio: 'ignore', env: peerEnv() }));
  t.after(() => {
    for (const child of publishers) child.kill('SIGKILL');
    hooks.stopExampleServer();
    pool.destroy();
  });
  // The JavaScript thread is busy (as an application's may be) while the publishes start and their first
  // messages reach the hub: the pool's objects for the pipes come after the reports.
  const busyUntil = Date.now() + 15000;
  while (Date.now() < busyUntil && !Array.from({ length: 8 }, (_, i) => pool.getPublisherSize(`enc${i}`)).every((n) => n > 0));
  const settle = Date.now() + 1000;
  while (Date.now() < settle);
  const complete = () => heardAll(heard, 8);
  await until(complete, 'metadata and headers of every pipe', 15000).catch(() => {});
  assertEachHeardOnce(heard, 8);
});
