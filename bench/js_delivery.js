'use strict';
// Media delivered to a JavaScript handler slower than the media comes: the resident size of the process
// that delivers, and the longest gap of a 500 ms JavaScript timer there, in two shapes:
//   publish: ten ffmpeg publishers (as fast as they can send) into a server whose "data" handler costs
//            1.2 ms a packet;
//   pull:    eight NetConnections pulling live streams (published as fast as ffmpeg can) from a second
//            server, with the same handler.
// The reference, in the same run, is each shape without delivery to JavaScript; the ratio is the rise of
// the resident size with delivery against the rise without. QVX_BENCH_QUICK=1 keeps it short.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { makeFlv } = require('../tests/src/flv');
const { freePort, peerEnv, sleep, stopChild, waitForListening } = require('../tests/src/peers');

const modulePath = process.env.QVXJS_MODULE || path.resolve(__dirname, '../build/qvxjs.node');
const quick = process.env.QVX_BENCH_QUICK === '1';
const seconds = quick ? 6 : 16;
const costMs = 1.2;

// What both child programs share: the classes with EventEmitter's prototype, a handler that spends
// COST ms on each packet, and a line each 500 ms ("tick <packets> <drop events>").
const common = `
const { EventEmitter } = require('node:events');
const qvx = require(process.env.MODULE);
for (const n of ['RTMPServer', 'Application', 'RTMPClient', 'RTMPConnector', 'NetConnection'])
  Object.setPrototypeOf(qvx[n].prototype, EventEmitter.prototype);
const cost = Number(process.env.COST), deliver = process.env.DELIVER === '1';
let packets = 0, drops = 0;
function onData() { packets++; const end = performance.now() + cost; while (performance.now() < end); }
function onBuffer(kind) { if (kind === 1) drops++; }
setInterval(() => console.log('tick', packets, drops), 500);
`;

const serverApp = `${common}
const options = qvx.createRTMPOptions(true);
options.rtmpHost = '127.0.0.1';
options.rtmpPort = Number(process.env.PORT);
options.maxPlayerLag = 0;
options.idlePublisherTimeout = 0;
const server = qvx.createRTMPServer(options);
server.on('error', () => {});
server._internalCallback = (event, info) => server.accept(info, true);
const app = qvx.createApplication('live');
app.on('error', () => {});
app._internalCallback = function (event, call) {
  const client = call.client;
  client.on('error', () => {});
  client._internalCallback = (ev, c, a) => {
    if (ev === 'data') return onData();
    if (ev === 'bufferEvent') return onBuffer(c);
    if (ev !== 'command') return;
    if (c.name === 'createStream') return client.__createStream__((e, id) => c.echo('_result', null, id));
    if (c.name === 'publish') return client.__createPublisher__(c, (e) => {
      if (e) return;
      client.__call__({ name: 'onStatus', streamId: c.streamId, channelId: c.channelId,
        args: [null, { level: 'status', code: 'NetStream.Publish.Start' }] });
      if (deliver) client.__setStreamFlags__(c.streamId, 1, () => {});
    });
    if (c.name === 'closeStream') return client.__closeStream__(c.streamId, () => {});
    client.__seek__(c);
  };
  this.accept(call, client, true);
};
server.register(app);
server.start((e) => console.log(e ? 'failed ' + e.message : 'ready'));
`;

const pullApp = `${common}
const connector = qvx.createRTMPConnector(qvx.createRTMPOptions(false));
connector.on('error', () => {});
connector.start(() => {
  for (let i = 0; i < Number(process.env.PULLS); i++) {
    const conn = connector.createConnection();
    conn.on('error', () => {});
    conn._internalCallback = (ev, a) => { if (ev === 'data') onData(); else if (ev === 'bufferEvent') onBuffer(a); };
    conn.__connect__('rtmp://127.0.0.1:' + process.env.SOURCE + '/live', {}, [], (call) => {
      if (!call || call.name !== '_result') return console.log('connect failed');
      conn.__call__({ name: 'createStream', args: [null], callback: (answer) => {
        const id = answer.args[0];
        conn.__createStream__(id, () => conn.__edgeStream__(id, 'p' + i, 'edge' + i, [], (e) => {
          if (e) return console.log('pull failed ' + e.message);
          if (deliver) conn.__setStreamFlags__(id, 1, () => {});
          console.log('pulling');
        }));
      } });
    });
  }
});
`;

function rssMB(pid) {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
  } catch (_) {
    return NaN;
  }
}

// A node child running source; resolves once it printed `ready` lines (count).
function startApp(source, env, readyPattern, count) {
  const child = spawn(process.execPath, ['-e', source], {
    env: { ...process.env, MODULE: modulePath, COST: String(costMs), ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const state = { child, ticks: [], lastTick: 0, maxGap: 0, packets: 0, drops: 0 };
  let buffered = '';
  let readySeen = 0;
  const ready = new Promise((resolve) => {
    child.stdout.on('data', (chunk) => {
      buffered += chunk;
      let at;
      while ((at = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, at);
        buffered = buffered.slice(at + 1);
        if (readyPattern.test(line) && ++readySeen === count) resolve(true);
        const tick = /^tick (\d+) (\d+)/.exec(line);
        if (tick) {
          const now = Date.now();
          if (state.lastTick) state.maxGap = Math.max(state.maxGap, now - state.lastTick);
          state.lastTick = now;
          state.packets = Number(tick[1]);
          state.drops = Number(tick[2]);
        }
      }
    });
    child.on('exit', () => resolve(false));
  });
  state.ready = ready;
  return state;
}

function publish(clip, url) {
  return spawn('ffmpeg', ['-nostdin', '-loglevel', 'error', '-stream_loop', '-1', '-i', clip, '-c', 'copy',
    '-f', 'flv', url], { stdio: 'ignore', env: peerEnv() });
}

// Samples the measured child's RSS for `seconds` once the load started; the timer's longest gap covers
// the same span (and the time since, when it stopped firing).
async function measure(app, publishers) {
  const before = rssMB(app.child.pid);
  app.lastTick = Date.now();
  app.maxGap = 0;
  let peak = before;
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    await sleep(100);
    peak = Math.max(peak, rssMB(app.child.pid));
  }
  const gap = Math.max(app.maxGap, Date.now() - app.lastTick);
  const result = { before, peak, gap, packets: app.packets, drops: app.drops };
  await Promise.all(publishers.map((p) => stopChild(p, 1000)));
  return result;
}

async function runPublish(clip, deliver) {
  const port = await freePort();
  const app = startApp(serverApp, { PORT: String(port), DELIVER: deliver ? '1' : '0' }, /^ready$/, 1);
  if (!(await app.ready) || !(await waitForListening(port))) throw new Error('the server did not start');
  const publishers = Array.from({ length: 10 }, (_, i) => publish(clip, `rtmp://127.0.0.1:${port}/live/s${i}`));
  try {
    return await measure(app, publishers);
  } finally {
    await stopChild(app.child, 1000);
  }
}

async function runPull(clip, deliver) {
  const pulls = 8;
  const sourcePort = await freePort();
  const source = spawn(process.execPath, [path.resolve(__dirname, '../examples/server.js')], {
    env: { ...process.env, QVXJS_MODULE: modulePath, PORT: String(sourcePort), HOST: '127.0.0.1', QUIET: '1',
      MAX_LAG: '0', PUBLISHER_TIMEOUT: '0' },
    stdio: 'ignore',
  });
  const publishers = [];
  let app = null;
  try {
    if (!(await waitForListening(sourcePort))) throw new Error('the source server did not start');
    for (let i = 0; i < pulls; i++) publishers.push(publish(clip, `rtmp://127.0.0.1:${sourcePort}/live/p${i}`));
    await sleep(1000);
    app = startApp(pullApp, { SOURCE: String(sourcePort), PULLS: String(pulls), DELIVER: deliver ? '1' : '0' },
      /^pulling$/, pulls);
    if (!(await app.ready)) throw new Error('the pulls did not start');
    return await measure(app, publishers);
  } finally {
    await Promise.all(publishers.map((p) => stopChild(p, 1000)));
    if (app) await stopChild(app.child, 1000);
    await stopChild(source, 1000);
  }
}

function line(label, r) {
  return `  ${label.padEnd(22)} RSS ${r.before.toFixed(0)} -> peak ${r.peak.toFixed(0)} MB (+${(r.peak - r.before).toFixed(0)}), ` +
    `timer gap ${r.gap} ms, packets to JavaScript ${r.packets}, drop events ${r.drops}`;
}

(async () => {
  const sample = makeFlv({ seconds: 10, size: '640x360', videoBitrate: '2M' });
  try {
    console.log(`js_delivery: ${seconds} s per run, handler ${costMs} ms a packet`);
    for (const [label, fn] of [['publish (10 publishers)', runPublish], ['pull (8 NetConnections)', runPull]]) {
      const reference = await fn(sample.file, false);
      const delivered = await fn(sample.file, true);
      console.log(label);
      console.log(line('without delivery', reference));
      console.log(line('delivered to JS', delivered));
      const rise = (r) => Math.max(1, r.peak - r.before);
      console.log(`  ratio of RSS rise (delivered / without): ${(rise(delivered) / rise(reference)).toFixed(2)}x`);
    }
  } finally {
    fs.rmSync(sample.dir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e.message);
  process.exitCode = 1;
});
