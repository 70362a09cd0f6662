'use strict';
// Media packets delivered to JavaScript ("data" after __setStreamFlags__(id, 1)): what waits for a handler
// slower than the packets come is bounded, and the loop's timers run meanwhile; a handler that keeps up
// gets every packet. ffmpeg publishes to a server in this process; the test module's hooks read the
// bytes waiting for JavaScript. Commands a NetConnection takes give their memory back like a server's.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawn } = require('node:child_process');
const { load } = require('./helper');
const { readTags, makeFlv } = require('./flv');
const { freePort, hasTool, peerEnv, stopChild } = require('./peers');

const qvx = load({ hooks: true });
const hooks = qvx._test;

// The bounds of what waits for JavaScript (conn/OwnerBacklog.h).
const MAX_MEDIA_BYTES_PER_CONNECTION = 8 << 20;
const MAX_MEDIA_BYTES_TOTAL = 32 << 20;
const DROP_WORDS = 'packets waiting hold too much memory';

const rssMB = () => process.memoryUsage().rss / (1 << 20);

// A server in this process whose application hands each published stream's packets to onData(packet)
// (stream flag 1, set before the publisher hears "NetStream.Publish.Start") and each "bufferEvent" to
// onBuffer(kind, streamId, info); with tap, the notices that tap.flags opens on each client instead
// (openNotify, under the name tap.event). Its close() leaves the commands still on their way unanswered.
async function deliveringServer(onData, onBuffer, { tap = null } = {}) {
  let open = true;
  const options = qvx.createRTMPOptions(true);
  options.rtmpHost = '127.0.0.1';
  options.rtmpPort = await freePort();
  options.idlePublisherTimeout = 0;
  const server = qvx.createRTMPServer(options);
  server.emit = () => {};
  server._internalCallback = (event, info) => server.accept(info, true);
  const app = qvx.createApplication('live');
  app.emit = () => {};
  app._internalCallback = function (event, call) {
    const client = call.client;
    client.emit = () => {};
    client._internalCallback = (name, a, b, c) => {
      if (name === (tap ? tap.event : 'data')) return onData(a);
      if (name === 'bufferEvent') return onBuffer(a, b, c);
      if (name !== 'command') return undefined;
      if (a.name === 'createStream') return client.__createStream__((e, id) => a.echo('_result', null, id));
      if (a.name === 'publish') {
        return client.__createPublisher__(a, (error) => {
          if (error) return;
          const started = () => client.__call__({ name: 'onStatus', streamId: a.streamId,
            channelId: a.channelId, args: [null, { level: 'status', code: 'NetStream.Publish.Start' }] });
          if (tap) started();
          else client.__setStreamFlags__(a.streamId, 1, started);
        });
      }
      return open ? client.__seek__(a) : undefined;
    };
    this.accept(call, client, true);
    if (tap) client.openNotify(tap.flags, () => {});
  };
  server.register(app);
  await new Promise((resolve, reject) => server.start((e) => (e ? reject(e) : resolve())));
  return { port: options.rtmpPort, close: () => { open = false; server.close(); } };
}

// ffmpeg publishing file to url, `loops` times over, in real time (paced) or as fast as it can send.
function publish(file, url, { paced = false, loops = 1 } = {}) {
  const child = spawn('ffmpeg', ['-nostdin', '-loglevel', 'error', ...(paced ? ['-re'] : []),
    '-stream_loop', String(loops - 1), '-i', file, '-c', 'copy', '-f', 'flv', url], { stdio: 'ignore', env: peerEnv() });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return { child, exited };
}

function busy(ms) {
  const end = performance.now() + ms;
  while (performance.now() < end);
}

// count ffmpeg publishers of clip (12 times over, as fast as they send) to server, with sample() run
// every `every` ms, until they have all ended and nothing waits for JavaScript any more.
async function flood(t, server, clip, count, sample, every) {
  const publishers = [];
  t.after(async () => {
    await Promise.all(publishers.map((p) => stopChild(p.child, 1000)));
    server.close();
  });
  const timer = setInterval(sample, every);
  try {
    for (let i = 0; i < count; i++) publishers.push(publish(clip.file, `rtmp://127.0.0.1:${server.port}/live/s${i}`, { loops: 12 }));
    await Promise.all(publishers.map((p) => p.exited));
    // What was admitted is delivered; nothing stays counted.
    while (hooks.backlogTotals().mediaBytes > 0) await new Promise((resolve) => setTimeout(resolve, 50));
  } finally {
    clearInterval(timer);
  }
}

test('a data handler slower than four publishers: timers keep firing, what waits is bounded, drops are told',
  async (t) => {
    if (!hasTool('ffmpeg')) return t.skip('ffmpeg missing');
    const clip = makeFlv({ seconds: 4, size: '640x360', videoBitrate: '3M' });
    t.after(() => fs.rmSync(clip.dir, { recursive: true, force: true }));
    let packets = 0;
    const drops = [];
    const server = await deliveringServer(() => { packets++; busy(1.2); },
      (kind, streamId, info) => drops.push([kind, streamId, info && info.message]));
    const before = rssMB();
    let peakRss = before;
    let peakWaiting = 0;
    let last = Date.now();
    let longestGap = 0;
    // About 14,000 packets: 17 s of this handler's time.
    await flood(t, server, clip, 4, () => {
      const now = Date.now();
      longestGap = Math.max(longestGap, now - last);
      last = now;
      peakRss = Math.max(peakRss, rssMB());
      peakWaiting = Math.max(peakWaiting, hooks.backlogTotals().mediaBytes);
    }, 50);
    assert.ok(packets > 0, 'packets reached the handler');
    assert.ok(longestGap < 1000, `a 50 ms timer waited ${longestGap} ms`);
    assert.ok(peakWaiting <= MAX_MEDIA_BYTES_TOTAL, `${peakWaiting} bytes waited for JavaScript`);
    // (AddressSanitizer keeps freed memory in its quarantine on purpose: there the counter tells.)
    if (!process.env.QVX_SANITIZER)
      assert.ok(peakRss - before < 150, `RSS rose from ${before.toFixed(0)} to ${peakRss.toFixed(0)} MB`);
    assert.ok(drops.length > 0, 'the drops are told');
    for (const [kind, streamId, words] of drops) assert.deepEqual([kind, streamId, words], [1, 1, DROP_WORDS]);
  });

// The copies of what a connection receives (a tap of the wire) wait within the media bounds: past them
// they are dropped until there is room, each drop told on stream 0.
test('a tap of received bytes slower than two publishers: what waits is bounded, drops are told', async (t) => {
  if (!hasTool('ffmpeg')) return t.skip('ffmpeg missing');
  const clip = makeFlv({ seconds: 4, size: '640x360', videoBitrate: '3M' });
  t.after(() => fs.rmSync(clip.dir, { recursive: true, force: true }));
  let copies = 0;
  const drops = [];
  // The handler's pace is set in bytes (4 MB/s, 10 s for all 40 MB), not in copies: a read holds what
  // had arrived, so the number of copies depends on how fast the publishers send.
  const server = await deliveringServer((blocks) => {
    copies++;
    busy(blocks.reduce((sum, block) => sum + block.length, 0) / 4000);
  },
    (kind, streamId, info) => drops.push([kind, streamId, info && info.message]),
    { tap: { flags: 0x10, event: 'recvRawdata' } });
  let peakWaiting = 0;
  // About 20 MB each.
  await flood(t, server, clip, 2, () => { peakWaiting = Math.max(peakWaiting, hooks.backlogTotals().mediaBytes); }, 20);
  assert.ok(copies > 0, 'copies reached the handler');
  assert.ok(peakWaiting > 0 && peakWaiting <= MAX_MEDIA_BYTES_TOTAL, `${peakWaiting} bytes waited for JavaScript`);
  assert.ok(drops.length > 0, 'the drops are told');
  for (const drop of drops) assert.deepEqual(drop, [1, 0, 'received bytes waiting hold too much memory']);
});

// Each ping a peer sends is told twice (received, answered) when the application asks for pings: a
// flood of them waits within the same bounds, the notices past them untold. The peer runs in a process
// of its own, so that it floods whatever this thread does.
test('a flood of pings told to a slow handler waits within the bounds', async (t) => {
  let told = 0;
  let slow = true;
  const server = await deliveringServer(() => { told++; if (slow) busy(0.5); }, () => {},
    { tap: { flags: 0x40, event: 'activeCheck' } });
  t.after(() => server.close());
  const peer = spawn(process.execPath, ['-e', `
    const { rtmpConnect } = require(${JSON.stringify(require.resolve('./rtmpclient'))});
    // A user control message "ping request" on chunk stream 2: 18 bytes, 64 every millisecond: fewer than would fill the send queue.
    const ping = Buffer.alloc(18);
    ping[0] = 0x02;
    ping.writeUIntBE(6, 4, 3);
    ping[7] = 0x04;
    ping.writeUInt16BE(6, 12);
    const pings = Buffer.concat(new Array(64).fill(ping));
    rtmpConnect(${server.port}, 'live', { leave: false, waitMs: 60000, onAccepted: (socket) => {
      // The pongs are read and let go, unparsed.
      socket.removeAllListeners('data');
      socket.on('data', () => {});
      setInterval(() => socket.write(pings), 1);
      console.log('flooding');
    } }).then(() => process.exit(0));
  `], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => peer.kill('SIGKILL'));
  await new Promise((resolve) => peer.stdout.once('data', resolve));
  let peakWaiting = 0;
  const end = Date.now() + 3000;
  while (Date.now() < end) {
    peakWaiting = Math.max(peakWaiting, hooks.backlogTotals().mediaBytes);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  // What was told is taken at once now, so that the tests after this one find the thread free.
  slow = false;
  peer.kill('SIGKILL');
  while (hooks.backlogTotals().mediaBytes > 0) await new Promise((resolve) => setTimeout(resolve, 20));
  assert.ok(told > 0, 'pings were told');
  assert.ok(peakWaiting > 0 && peakWaiting <= MAX_MEDIA_BYTES_PER_CONNECTION, `${peakWaiting} bytes waited for JavaScript`);
});

test('data handlers that keep up get every packet of two high-bitrate publishers, with no drop', async (t) => {
  if (!hasTool('ffmpeg')) return t.skip('ffmpeg missing');
  const clip = makeFlv({ seconds: 3, size: '1280x720', videoBitrate: '6M' });
  t.after(() => fs.rmSync(clip.dir, { recursive: true, force: true }));
  const media = readTags(clip.file).filter((tag) => tag.type === 8 || tag.type === 9);
  let got = 0;
  const drops = [];
  const server = await deliveringServer((packet) => {
    if (packet.type !== 8 && packet.type !== 9) return;
    got++;
    busy(0.3);
  }, (kind) => drops.push(kind));
  t.after(() => server.close());
  // Two publishers on two connections, and a late one that starts when the first two are half done.
  const first = [0, 1].map((i) => publish(clip.file, `rtmp://127.0.0.1:${server.port}/live/h${i}`, { paced: true }));
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const late = publish(clip.file, `rtmp://127.0.0.1:${server.port}/live/h2`, { paced: true });
  const statuses = await Promise.all([...first, late].map((p) => p.exited));
  assert.deepEqual(statuses, [0, 0, 0]);
  const end = Date.now() + 10000;
  while (got < 3 * media.length && Date.now() < end) await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(got, 3 * media.length);
  assert.deepEqual(drops, []);
  assert.equal(hooks.backlogTotals().mediaBytes, 0);
});

test('commands a NetConnection took give their memory back once none waits, with no server in the process', async () => {
  // The server runs in a process of its own, so that only the NetConnection here counts commands out:
  // each "big" it gets asks for the next, until 20 MB have gone through.
  const { spawn: spawnNode } = require('node:child_process');
  const port = await freePort();
  const server = spawnNode(process.execPath, ['-e', `
    const qvx = require(${JSON.stringify(require('./helper').modulePath)});
    const { startAcceptingServer } = require(${JSON.stringify(require.resolve('./helper'))});
    const big = 'x'.repeat(64000);
    startAcceptingServer(qvx, ${port}, (client) => {
      const send = () => client.__call__({ name: 'big', args: [null, big] });
      client._internalCallback = (event, call) => { if (event === 'command' && call.name === 'next') send(); };
      send();
    }).then(() => console.log('ready'));
  `], { stdio: ['ignore', 'pipe', 'inherit'] });
  const connector = qvx.createRTMPConnector(qvx.createRTMPOptions(false));
  connector.emit = () => {};
  try {
    await new Promise((resolve) => server.stdout.once('data', resolve));
    const before = hooks.memoryStats().releases;
    await new Promise((resolve, reject) => connector.start((e) => (e ? reject(e) : resolve())));
    const conn = connector.createConnection();
    conn.emit = () => {};
    let got = 0;
    const done = new Promise((resolve) => {
      conn._internalCallback = (event, call) => {
        if (event !== 'command' || call.name !== 'big') return;
        if (++got === 330) return resolve();
        conn.__call__({ name: 'next', args: [null] });
      };
    });
    conn.__connect__(`rtmp://127.0.0.1:${port}/live`, {}, [], () => {});
    await done;
    const end = Date.now() + 10000;
    while (hooks.memoryStats().releases === before && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    assert.ok(hooks.memoryStats().releases > before, 'no memory given back after 20 MB of commands');
  } finally {
    connector.close();
    server.kill('SIGKILL');
  }
});
