'use strict';
// CPU per fed Mbit/s of a 5 Mbit/s H.264 + AAC stream fed from JavaScript (PublishPipe.__feed__) to 100
// subscribers inside the process, against the same packets handed to a hub publisher by native code (the
// path an RTMP publish takes once its chunks are parsed), in the same run. Packets are fed as fast as they
// are taken; CPU is the whole process's (every thread). When the module has the RTMP server, the same
// stream published by ffmpeg over RTMP to a server in the process is measured too (ffmpeg's own CPU is
// its process's, not counted). QVX_BENCH_QUICK=1 keeps it to a few seconds.
const fs = require('node:fs');
const { spawn } = require('node:child_process');
const path = require('node:path');

// The test module: the binding with the native hooks this measures through.
const modulePath = process.env.QVXJS_TEST_MODULE || path.resolve(__dirname, '../build/qvxjs_test.node');
const qvx = require(modulePath);
const hooks = qvx._test;
const { readTags, makeFlv } = require('../tests/src/flv');

const quick = process.env.QVX_BENCH_QUICK === '1';
const subscribers = 100;
const seconds = quick ? 4 : 20;
const rounds = quick ? 1 : 3;

const sample = makeFlv({ seconds, size: '640x360', videoBitrate: '5M' });
const tags = readTags(sample.file).filter((t) => t.type === 8 || t.type === 9);
process.on('exit', () => fs.rmSync(sample.dir, { recursive: true, force: true }));
const haveServer = typeof hooks.startExampleServer === 'function';
const bits = tags.reduce((sum, t) => sum + t.data.length * 8, 0);
const spanMs = tags[tags.length - 1].timestamp - tags[0].timestamp || 1;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Waits until every subscriber has stopped receiving; returns the packets they received in all.
async function settle(ids) {
  let last = -1;
  for (;;) {
    const total = ids.reduce((sum, id) => sum + hooks.hubCounts(id).packets, 0);
    if (total === last) return total;
    last = total;
    await sleep(50);
  }
}

// One run: { cpuSeconds, delivered }.
async function run(kind) {
  const pool = new qvx.PublishPool(false, {});
  pool._internalCallback = () => {};
  const name = `bench-${kind}`;
  let pipe = null;
  let publisher = null;
  if (kind === 'js') pipe = pool.createPublishPipe(name);
  else publisher = hooks.hubPublisher(pool.publishId, name);
  const ids = [];
  for (let i = 0; i < subscribers; i++) ids.push(hooks.hubSubscribe(pool.publishId, name, false));
  await sleep(20);

  const start = process.cpuUsage();
  if (kind === 'js') {
    for (const tag of tags) pipe.__feed__({ type: tag.type, timestamp: tag.timestamp, data: [tag.data] });
  } else {
    for (const tag of tags) hooks.hubPublisherFeed(publisher.id, tag.type, tag.timestamp, tag.data);
  }
  const delivered = await settle(ids);
  const used = process.cpuUsage(start);
  // The settling wait's own polling is a small part of the time; it is the same for both kinds.

  for (const id of ids) hooks.hubUnsubscribe(id);
  if (pipe) pipe.close();
  if (publisher) hooks.hubPublisherStop(publisher.id);
  pool.destroy();
  return { cpuSeconds: (used.user + used.system) / 1e6, delivered };
}

// ffmpeg publishes the file (as fast as it can) to a server in this process; subscribers of the default
// pool wait for the name.
async function runRtmp(round) {
  const port = hooks.startExampleServer();
  const name = `bench-rtmp-${round}`;
  const ids = [];
  for (let i = 0; i < subscribers; i++) ids.push(hooks.hubSubscribe(0, name, false));
  const start = process.cpuUsage();
  const publisher = spawn('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-i', sample.file, '-c', 'copy', '-f', 'flv',
    `rtmp://127.0.0.1:${port}/live/${name}`], { stdio: 'ignore' });
  const finished = await Promise.race([new Promise((resolve) => publisher.on('exit', () => resolve(true))),
    sleep(10000).then(() => false)]);
  if (!finished) publisher.kill('SIGKILL');
  const delivered = await settle(ids);
  const used = process.cpuUsage(start);
  for (const id of ids) hooks.hubUnsubscribe(id);
  return finished && delivered > 0 ? { cpuSeconds: (used.user + used.system) / 1e6, delivered } : null;
}

(async () => {
  const mbits = bits / 1e6;
  console.log(`publish_feed: ${tags.length} packets, ${mbits.toFixed(1)} Mbit over ${(spanMs / 1000).toFixed(1)} s ` +
    `(${(bits / spanMs / 1000).toFixed(2)} Mbit/s), ${subscribers} subscribers, best of ${rounds}`);
  const best = { js: Infinity, native: Infinity };
  const delivered = {};
  // A first round of each warms the pools and caches; it is not counted.
  for (const kind of ['native', 'js']) await run(kind);
  for (let r = 0; r < rounds; r++) {
    for (const kind of ['native', 'js']) {
      const result = await run(kind);
      best[kind] = Math.min(best[kind], result.cpuSeconds);
      delivered[kind] = result.delivered;
    }
  }
  const perMbit = (cpu) => (cpu / mbits) * 1000;
  console.log(`  fed from JavaScript: ${perMbit(best.js).toFixed(2)} CPU ms per fed Mbit ` +
    `(${delivered.js} packets delivered)`);
  console.log(`  native publisher:    ${perMbit(best.native).toFixed(2)} CPU ms per fed Mbit ` +
    `(${delivered.native} packets delivered)`);
  console.log(`  ratio (JavaScript / native publisher): ${(best.js / best.native).toFixed(2)}x`);
  if (!haveServer) {
    console.log('  RTMP publish by ffmpeg: not measured (this build has no RTMP server)');
    return;
  }
  let rtmp = Infinity;
  let rtmpDelivered = 0;
  for (let r = 0; r <= rounds; r++) {
    const result = await runRtmp(r);
    if (!result) {
      hooks.stopExampleServer();
      console.log('  RTMP publish by ffmpeg: not measured (the publish did not reach the subscribers)');
      return;
    }
    if (r > 0) rtmp = Math.min(rtmp, result.cpuSeconds);  // the first round warms up
    rtmpDelivered = result.delivered;
  }
  hooks.stopExampleServer();
  console.log(`  RTMP publish by ffmpeg: ${perMbit(rtmp).toFixed(2)} CPU ms per fed Mbit (${rtmpDelivered} packets delivered)`);
  console.log(`  ratio (JavaScript / RTMP publish): ${(best.js / rtmp).toFixed(2)}x (target: at most 1)`);
})();
