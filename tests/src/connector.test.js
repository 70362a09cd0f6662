'use strict';
// The connector side of the module: RTMPConnector and NetConnection (outgoing RTMP), RTSPConnector and
// RTSPConnection (RTSP ingest). The surface in-process; real peers (nginx RTMP, the GStreamer RTSP
// server, ffmpeg/ffprobe) on loopback, skipped when a tool is missing.
const test = require('node:test');
const assert = require('node:assert');

const { load, runScript, startAcceptingServer } = require('./helper');
const peers = require('./peers');

const qvx = load();

const FLAG_DELIVER = 0x01;

// An object's emitted events, recorded.
function record(object) {
  const events = [];
  object.emit = (name, value) => events.push([name, value && value.message]);
  return events;
}

function startedRTMPConnector(publishId = 0) {
  const options = qvx.createRTMPOptions(false);
  options.publishId = publishId;
  const connector = qvx.createRTMPConnector(options);
  const events = record(connector);
  let error;
  connector.start((e) => { error = e; });
  assert.strictEqual(error, null);
  return { connector, events };
}

function startedRTSPConnector(options = { numOfThreads: 2, publishId: 0, activeCheckInterval: 60,
  activeConnTimeout: 36000, deadConnTimeout: 300 }) {
  const connector = qvx.createRTSPConnector(options);
  const events = record(connector);
  let error;
  connector.start((e) => { error = e; });
  assert.strictEqual(error, null);
  return { connector, events };
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
  })]).finally(() => clearTimeout(timer));
}

// Resolves once condition() holds, looking every 20 ms; rejects after ms.
async function until(condition, ms, what) {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await peers.sleep(20);
  }
}

// Promise forms of the NetConnection natives.
const nc = {
  connect(conn, url) {
    return new Promise((resolve) => conn.__connect__(url, {}, [], (call, error) => resolve({ call, error })));
  },
  call(conn, name, args) {
    return new Promise((resolve) => conn.__call__({ name, args, callback: (call, error) => resolve({ call, error }) }));
  },
  request(conn, method, ...args) {
    return new Promise((resolve) => conn[method](...args, (error, ...rest) => resolve({ error, rest })));
  },
  // createStream on the server, then the local stream of that id.
  async stream(conn) {
    const { call } = await nc.call(conn, 'createStream', [null]);
    assert.ok(call && call.name === '_result', 'createStream answered');
    const id = call.args[0];
    assert.ok(id > 0);
    const done = await nc.request(conn, '__createStream__', id);
    assert.strictEqual(done.error, null);
    return id;
  },
};

test('RTMPConnector: construction, start and close follow the connector states', () => {
  assert.throws(() => new qvx.RTMPConnector({}), { name: 'TypeError', message: 'Invalid option arguments' });
  assert.throws(() => qvx.createRTMPConnector({}), { name: 'TypeError', message: 'Invalid option arguments.' });
  assert.throws(() => qvx.RTMPConnector(qvx.createRTMPOptions(false)),
    { message: 'Use the new operator to create new RTMPConnector objects' });
  // A server-kind options object is accepted too.
  const options = qvx.createRTMPOptions(true);
  const connector = new qvx.RTMPConnector(options);
  assert.strictEqual(connector.options, options);
  const events = record(connector);
  assert.strictEqual(connector.createConnection(), undefined);
  assert.deepStrictEqual(events, [['error', 'Connector not run.']]);
  assert.throws(() => connector.start(5), { name: 'TypeError', message: 'Invalid callback' });

  const seen = [];
  assert.strictEqual(connector.start((e) => seen.push(e)), connector);
  connector.start((e) => seen.push(e.message));
  assert.deepStrictEqual(seen, [null, 'Connector is alreay running.']);

  const walked = [];
  connector.enumConnections((object, last) => walked.push([object, last]));
  assert.deepStrictEqual(walked, [[null, true]]);

  connector.close();
  connector.close();
  assert.deepStrictEqual(events.slice(1), [['close', undefined]]);
  connector.start((e) => seen.push(e.message));
  assert.strictEqual(seen[2], 'Connector state error.');
});

test('NetConnection: argument and state errors before a connection is up', () => {
  const { connector } = startedRTMPConnector();
  try {
    assert.throws(() => new qvx.NetConnection(), { message: 'Invalid client id' });
    const conn = connector.createConnection();
    assert.ok(conn instanceof qvx.NetConnection);
    assert.strictEqual(typeof conn.clientId, 'string');
    assert.strictEqual(conn.connected, false);
    assert.ok(conn.instanceCount >= 1);
    assert.deepStrictEqual(conn.streams, {});
    const events = record(conn);

    assert.throws(() => conn.__connect__('rtmp://127.0.0.1/live', {}, []), { message: 'Invalid arguments' });
    // A call without a callback says so by an event; requests answer through their callbacks only.
    const answers = [];
    conn.__call__({ name: 'foo' });
    conn.__createStream__(1, (e) => answers.push(e.message));
    conn.__closeStream__(1, (e) => answers.push(e.message));
    assert.deepStrictEqual(events, [['error', 'ENOTCONNECTED']]);
    assert.deepStrictEqual(answers, ['ENOTCONNECTED', 'ENOTCONNECTED']);

    assert.throws(() => conn.__setStreamFlags__(0, 1, () => {}),
      { name: 'TypeError', message: "Can't set flags of stream with id is 0." });
    assert.throws(() => conn.__setStreamDelay__(0, 1, () => {}),
      { name: 'TypeError', message: "Can't set delay of stream with id is 0." });
    let flagsError;
    conn.__setStreamFlags__(1, 1, (e) => { flagsError = e.message; });
    assert.strictEqual(flagsError, 'ENOTCONNECTED');

    const walked = [];
    connector.createConnection();
    connector.enumConnections((object, last) => { walked.push(last); return false; });
    assert.deepStrictEqual(walked, [false], 'a false answer stops the walk');
  } finally {
    connector.close();
  }
});

test('NetConnection: a connect to a closed port calls back once with ECONNECT, and a renewed connect is answered too', async () => {
  const port = await peers.freePort();
  const { connector } = startedRTMPConnector();
  try {
    const conn = connector.createConnection();
    const events = record(conn);
    const calls = [];
    const first = await withTimeout(new Promise((resolve) => conn.__connect__(`rtmp://127.0.0.1:${port}/live`, {}, [],
      (call, error) => { calls.push(error && error.message); resolve(); })), 10000, 'first connect');
    void first;
    // Not an event: a second call of the first callback would come within this time.
    await peers.sleep(300);
    assert.deepStrictEqual(calls, ['ECONNECT']);
    assert.strictEqual(conn.connected, false);
    // Idle again: the next attempt gets its own answer (its stub is transaction 1 again).
    const second = await withTimeout(nc.connect(conn, `rtmp://127.0.0.1:${port}/live`), 10000, 'second connect');
    assert.strictEqual(second.error.message, 'ECONNECT');
    // Why, for the application to say.
    assert.strictEqual(second.error.code, 12);
    assert.strictEqual(second.error.reason, 'connection refused');
    assert.deepStrictEqual(events, []);
  } finally {
    connector.close();
  }
});

// A server in this process that accepts every client of "live".
async function acceptingServer() {
  const options = qvx.createRTMPOptions(true);
  options.rtmpHost = '127.0.0.1';
  options.rtmpPort = await peers.freePort();
  const server = qvx.createRTMPServer(options);
  server.emit = () => {};
  server._internalCallback = (event, info) => server.accept(info, true);
  const app = qvx.createApplication('live');
  app.emit = () => {};
  app._internalCallback = (event, call) => app.accept(call, call.client, true);
  server.register(app);
  await new Promise((resolve, reject) => server.start((error) => (error ? reject(error) : resolve())));
  return { server, url: `rtmp://127.0.0.1:${options.rtmpPort}/live` };
}

test('NetConnection: a URL that cannot be parsed calls back ECONNECT only, in words, and the object connects to a good one', async () => {
  const ours = await acceptingServer();
  const { connector } = startedRTMPConnector();
  try {
    const conn = connector.createConnection();
    const events = record(conn);
    for (const url of ['rtmp://', 'rtmp://[::1/live', 'rtmp://host:99999/live', 'rtmp://user:secret@[::1/live']) {
      const failed = await withTimeout(nc.connect(conn, url), 10000, `connect to ${url}`);
      assert.strictEqual(failed.call, null, url);
      assert.strictEqual(failed.error && failed.error.message, 'ECONNECT', url);
      assert.strictEqual(failed.error.reason, 'invalid URL', url);
      assert.ok(!JSON.stringify(failed.error).includes('secret'), url);
      assert.strictEqual(conn.connected, false);
    }
    // Told to the callback only: an EventEmitter without an "error" listener would end the process.
    assert.deepStrictEqual(events, []);
    const good = await withTimeout(nc.connect(conn, ours.url), 10000, 'connect to a good URL');
    assert.ok(!good.error, good.error && good.error.message);
    assert.strictEqual(good.call.name, '_result');
    assert.strictEqual(conn.connected, true);
    assert.deepStrictEqual(events, []);
  } finally {
    connector.close();
    ours.server.close();
  }
});

test('NetConnection: a peer that answers the handshake with another version is told once, without "error"', async () => {
  const net = require('node:net');
  // No RTMP server answers so: a listener that sends version 0x55 and garbage in place of S0 S1 S2.
  const peer = net.createServer((socket) => {
    socket.on('error', () => {});
    socket.write(Buffer.alloc(1 + 2 * 1536, 0x55));
  });
  await new Promise((resolve) => peer.listen(0, '127.0.0.1', resolve));
  const { connector } = startedRTMPConnector();
  try {
    const conn = connector.createConnection();
    const events = record(conn);
    const closes = [];
    conn._internalCallback = (event, value, info) => { if (event === 'close') closes.push([value, info && info.code]); };
    const answers = [];
    await withTimeout(new Promise((resolve) => conn.__connect__(`rtmp://127.0.0.1:${peer.address().port}/live`, {}, [],
      (call, error) => { answers.push(error && [error.message, error.code, error.reason]); resolve(); })), 10000, 'connect to a bad handshake');
    await until(() => closes.length > 0, 5000, 'the close');
    // The connect failed on the far end's answer: said as a connect failure, with its code and words.
    assert.deepStrictEqual(answers, [['ECONNECT', 34, 'unexpected error']]);
    assert.deepStrictEqual(events, [], 'no "error" besides the callback and the close');
  } finally {
    connector.close();
    peer.close();
  }
});

test('NetConnection: stat before any connect answers ENOTCONNECTED', async () => {
  const { connector } = startedRTMPConnector();
  try {
    const conn = connector.createConnection();
    const answer = await withTimeout(new Promise((resolve) => conn.stat((error, value) => resolve({ error, value }))),
      5000, 'stat');
    assert.strictEqual(answer.error && answer.error.message, 'ENOTCONNECTED');
    assert.strictEqual(answer.value, undefined);
  } finally {
    connector.close();
  }
});

test('NetConnection: after a failed connect the same object connects to nginx', async (t) => {
  const nginx = await peers.startNginx();
  if (!nginx) {
    t.skip('nginx with its RTMP module missing');
    return;
  }
  const closed = await peers.freePort();
  const { connector } = startedRTMPConnector();
  try {
    const conn = connector.createConnection();
    const events = record(conn);
    const first = await withTimeout(nc.connect(conn, `rtmp://127.0.0.1:${closed}/live`), 10000, 'refused connect');
    assert.strictEqual(first.error.message, 'ECONNECT');
    // The refused attempt's socket is not the one the next attempt uses.
    const second = await withTimeout(nc.connect(conn, `rtmp://127.0.0.1:${nginx.port}/live`), 10000, 'second connect');
    assert.ok(!second.error, second.error && second.error.message);
    assert.strictEqual(second.call.name, '_result');
    assert.strictEqual(conn.connected, true);
    assert.deepStrictEqual(events, []);
  } finally {
    connector.close();
    await nginx.stop();
  }
});

test('NetConnection: requests after the connector closed call back ECLOSED; a pending connect is called back on close', async () => {
  const { connector } = startedRTMPConnector();
  const conn = connector.createConnection();
  // A listener that never answers the handshake keeps the connect pending.
  const net = require('node:net');
  const sockets = [];
  let heard;
  const handshake = new Promise((resolve) => { heard = resolve; });
  const silent = net.createServer((socket) => {
    sockets.push(socket);
    socket.once('data', heard);
  });
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  try {
    const pending = nc.connect(conn, `rtmp://127.0.0.1:${silent.address().port}/live`);
    const stat = nc.request(conn, 'stat');
    await withTimeout(handshake, 5000, 'the handshake reaching the silent listener');
    connector.close();
    const outcome = await withTimeout(pending, 5000, 'connect callback after close');
    assert.strictEqual(outcome.error.message, 'ECLOSED');
    const statDone = await withTimeout(stat, 5000, 'stat callback after close');
    assert.ok(statDone.error === null || statDone.error instanceof Error);
    // The front is gone: a request is answered at once.
    const late = await withTimeout(new Promise((resolve) => conn.stat(resolve)), 5000, 'stat after close');
    assert.ok(late instanceof Error);
    assert.strictEqual(late.message, 'ECLOSED');
  } finally {
    for (const socket of sockets) socket.destroy();
    silent.close();
  }
});

test('NetConnection against nginx: connect, call, create streams, pull a live stream (edge) and push it back', async (t) => {
  const nginx = await peers.startNginx();
  if (!nginx || !peers.hasTool('ffmpeg') || !peers.hasTool('ffprobe')) {
    t.skip('nginx with its RTMP module, ffmpeg or ffprobe missing');
    if (nginx) await nginx.stop();
    return;
  }
  const base = `rtmp://127.0.0.1:${nginx.port}/live`;
  const publisher = peers.startPublisher(`${base}/src`);
  const { connector } = startedRTMPConnector(0);
  try {
    assert.ok(await nginx.waitForPublish('src'), 'ffmpeg publishes to nginx');
    const pull = connector.createConnection();
    const pullEvents = record(pull);
    const packets = [];
    pull._internalCallback = (name, value) => { if (name === 'data') packets.push(value); };
    const connected = await withTimeout(nc.connect(pull, base), 10000, 'connect to nginx');
    assert.ok(connected.call, 'connect answered with a call');
    assert.strictEqual(connected.call.name, '_result');
    assert.strictEqual(pull.connected, true);

    // A call with an answer, then a stream pulled into the local hub as "edge1".
    const stream = await nc.stream(pull);
    const edged = await nc.request(pull, '__edgeStream__', stream, 'src', 'edge1', []);
    assert.strictEqual(edged.error, null);
    assert.strictEqual(edged.rest[0], 'edge1');
    assert.strictEqual(typeof edged.rest[1], 'number');
    const flagged = await nc.request(pull, '__setStreamFlags__', stream, FLAG_DELIVER);
    assert.strictEqual(flagged.error, null);
    const stat = await nc.request(pull, 'stat');
    assert.strictEqual(stat.error, null);
    assert.strictEqual(typeof stat.rest[0], 'object');

    await until(() => packets.some((p) => p.type === 9), 10000, 'video packets from the edge stream');

    // Push the pulled stream back to nginx under another name; ffprobe plays it from there.
    const push = connector.createConnection();
    record(push);
    const pushed = await withTimeout(nc.connect(push, base), 10000, 'second connect');
    assert.strictEqual(pushed.call.name, '_result');
    const out = await nc.stream(push);
    const published = await nc.request(push, '__publishStream__', out, 'relayed', 'edge1', []);
    assert.strictEqual(published.error, null);
    assert.strictEqual(published.rest[0], 'edge1');
    const probe = await peers.probeFrames(`${base}/relayed`, 10);
    assert.ok(probe.ok, 'ffprobe read the relayed stream');
    assert.strictEqual(probe.codec, 'h264');
    assert.strictEqual(probe.width, 320);
    assert.strictEqual(probe.height, 240);
    assert.ok(probe.frames >= 5, `frames: ${probe.frames}`);

    // enumConnections walks both in creation order.
    const ids = [];
    connector.enumConnections((object, last) => { ids.push([object.clientId, last]); return true; });
    assert.deepStrictEqual(ids, [[pull.clientId, false], [push.clientId, true]]);

    // Closing a connection reports "close" with its info and leaves it unconnected.
    const closed = new Promise((resolve) => {
      pull._internalCallback = (name, value, info) => { if (name === 'close' && value === 0) resolve(info); };
    });
    pull.close();
    const info = await withTimeout(closed, 5000, 'close delivery');
    assert.strictEqual(typeof info.message, 'string');
    assert.strictEqual(pull.connected, false);
    assert.deepStrictEqual(pullEvents, []);
  } finally {
    connector.close();
    if (publisher) await publisher.stop();
    await nginx.stop();
  }
});

test('RTSPConnector: options of any object, start reads them once, errors before start', () => {
  assert.throws(() => new qvx.RTSPConnector(5), { name: 'TypeError', message: 'Invalid option arguments' });
  assert.throws(() => qvx.createRTSPConnector(), { name: 'TypeError', message: 'Invalid option arguments.' });
  const connector = qvx.createRTSPConnector({ numOfThreads: 2, publishId: 0 });
  const events = record(connector);
  assert.strictEqual(connector.createConnection(), undefined);
  assert.deepStrictEqual(events, [['error', 'Connector not run.']]);
  const seen = [];
  connector.start((e) => seen.push(e));
  connector.start((e) => seen.push(e.message));
  assert.deepStrictEqual(seen, [null, 'Connector is alreay running.']);
  const conn = connector.createConnection();
  assert.ok(conn instanceof qvx.RTSPConnection);
  assert.strictEqual(conn.connected, false);
  assert.throws(() => conn.__connect__('rtsp://127.0.0.1/x', {}), { message: 'Invalid arguments' });
  connector.close();
  assert.deepStrictEqual(events.slice(1), [['close', undefined]]);

  // The numbers have the ranges of the RTMPOptions keys of their names: out of range (RangeError) or of
  // another type (TypeError naming the option), start throws and nothing starts; put right, the same
  // object starts.
  for (const [key, value, name] of [['numOfThreads', 100000, 'RangeError'], ['activeCheckInterval', -1, 'RangeError'],
    ['deadConnTimeout', 2 ** 40, 'RangeError'], ['activeConnTimeout', 1.5, 'RangeError'], ['publishId', -5, 'RangeError'],
    ['numOfThreads', 'x', 'TypeError'], ['publishId', null, 'TypeError'], ['activeCheckInterval', true, 'TypeError'],
    ['deadConnTimeout', '30', 'TypeError'], ['activeConnTimeout', {}, 'TypeError']]) {
    const options = { numOfThreads: 2 };
    options[key] = value;
    const ranged = qvx.createRTSPConnector(options);
    const calls = [];
    assert.throws(() => ranged.start((e) => calls.push(e)),
      { name, message: new RegExp(`\\b${key} must be `) }, `${key} = ${value}`);
    assert.deepStrictEqual(calls, [], key);
    options[key] = key === 'numOfThreads' ? 2 : 0;
    ranged.start((e) => calls.push(e));
    assert.deepStrictEqual(calls, [null], key);
    ranged.close();
  }

  // An RTMPOptions object answers through its accessors.
  const fromOptions = qvx.createRTSPConnector(qvx.createRTMPOptions(true));
  let error;
  fromOptions.start((e) => { error = e; });
  assert.strictEqual(error, null);
  fromOptions.close();
});

test('RTSPConnection: a connect refused before DESCRIBE calls back ECONNECT and leaves the object idle', async () => {
  const { connector } = startedRTSPConnector();
  try {
    const conn = connector.createConnection();
    const events = record(conn);
    // No streamName: the ingest refuses the request before any session starts.
    const outcome = await withTimeout(new Promise((resolve) => conn.__connect__('rtsp://127.0.0.1:1/test', {},
      (error) => resolve(error))), 5000, 'refused connect');
    assert.strictEqual(outcome.message, 'ECONNECT');
    assert.strictEqual(conn.connected, false);
    // Idle again: a second connect is accepted (and fails on the closed port), told in words.
    const second = await withTimeout(new Promise((resolve) => conn.__connect__('rtsp://127.0.0.1:1/test',
      { streamName: 'never' }, (error) => resolve(error))), 15000, 'second connect');
    assert.strictEqual(second.message, 'ECONNECT');
    assert.match(second.detail, /refused/i);
    assert.deepStrictEqual(events, [], 'told to the callback only');
  } finally {
    connector.close();
  }
});

test('RTSPConnection: a source whose host does not resolve calls back ECONNECT with code 23, not found', async () => {
  const { connector } = startedRTSPConnector();
  try {
    const conn = connector.createConnection();
    const events = record(conn);
    const error = await withTimeout(new Promise((resolve) => conn.__connect__('rtsp://nonexistent.invalid/cam',
      { streamName: 'never' }, (e) => resolve(e))), 15000, 'connect to an unknown host');
    assert.strictEqual(error.message, 'ECONNECT');
    assert.strictEqual(error.code, 23);
    assert.strictEqual(error.reason, 'not found');
    assert.match(error.detail, /^Cannot resolve host "nonexistent\.invalid"/);
    assert.deepStrictEqual(events, [], 'told to the callback only');
  } finally {
    connector.close();
  }
});

test('RTSPConnection: a refused login is told once, to the callback, with the login masked', async (t) => {
  const rtsp = await peers.startRtspServer({ auth: 'user:right' });
  if (!rtsp) {
    t.skip('GStreamer RTSP server missing');
    return;
  }
  const { connector } = startedRTSPConnector();
  try {
    const conn = connector.createConnection();
    const events = record(conn);
    const url = rtsp.url.replace('rtsp://', 'rtsp://user:wrongsecret@');
    const error = await withTimeout(new Promise((resolve) => conn.__connect__(url, { streamName: 'never' },
      (e) => resolve(e))), 15000, 'connect with a wrong login');
    assert.strictEqual(error.message, 'ECONNECT');
    assert.match(error.detail, /^401\b/);
    assert.ok(!JSON.stringify(error).includes('wrongsecret'), JSON.stringify(error));
    assert.deepStrictEqual(events, [], 'told to the callback only');
  } finally {
    connector.close();
    await rtsp.stop();
  }
});

test('README: the RTSP block as pasted, EventEmitter prototypes and no "error" listener, lives through a failed connect', () => {
  const result = runScript(`
    const { EventEmitter } = require('node:events');
    const qvx = require(process.env.MODULE);
    for (const name of ['RTSPConnector', 'RTSPConnection'])
      Object.setPrototypeOf(qvx[name].prototype, EventEmitter.prototype);
    const rtsp = qvx.createRTSPConnector({ numOfThreads: 2, publishId: 0 });
    rtsp.start(() => {
      const conn = rtsp.createConnection();
      conn.__connect__('rtsp://nonexistent.invalid:554/stream', { streamName: 'camera', overTCP: true },
        (error, publishId, name) => { console.log(error ? error.message : 'playing as live/' + name); rtsp.close(); });
    });
  `);
  assert.strictEqual(result.status, 0, result.stderr);
  assert.strictEqual(result.stdout, 'ECONNECT\n');
});

// ---- slow name look-ups: a child node with tests/support/SlowNames.c preloaded ----

// The start of a child's script: both connectors, and connect(side, host, port) giving { conn, done },
// done resolving with { ms, ok, code, reason, said } once the connect is answered. finish prints the
// results and exits.
const slowNamesPrelude = `
  const fs = require('node:fs');
  const qvx = require(process.env.MODULE);
  const quiet = (object) => { object.emit = () => {}; return object; };
  const rtmp = quiet(qvx.createRTMPConnector(qvx.createRTMPOptions(false)));
  rtmp.start((error) => { if (error) throw error; });
  const rtsp = quiet(qvx.createRTSPConnector({ numOfThreads: 2, publishId: 0, activeCheckInterval: 60,
    activeConnTimeout: 36000, deadConnTimeout: 300 }));
  rtsp.start((error) => { if (error) throw error; });
  let serial = 0;
  function connect(side, host, port) {
    const start = Date.now();
    const conn = (side === 'rtmp' ? rtmp : rtsp).createConnection();
    const said = [];
    conn.emit = (event, error) => said.push(error && error.message);
    const done = new Promise((resolve) => {
      const end = (error, ok) => resolve({ ms: Date.now() - start, ok, code: error && error.code,
        reason: error && error.reason, said: said.concat(error && error.detail ? [error.detail] : []).join(' ') });
      if (side === 'rtmp')
        conn.__connect__('rtmp://' + host + ':' + port + '/live', {}, [],
          (call, error) => end(error, !error && !!call && call.name === '_result'));
      else
        conn.__connect__('rtsp://' + host + ':' + port + '/test', { streamName: 'n' + ++serial },
          (error) => end(error, !error));
    });
    return { conn, done };
  }
  // Waits (polling) until the preloaded library has started count slow look-ups.
  async function slowStarted(count) {
    const lines = () => { try { return fs.readFileSync(process.env.QVX_SLOW_DNS_LOG, 'utf8').split('\\n').length - 1; }
      catch (_) { return 0; } };
    while (lines() < count) await new Promise((resolve) => setTimeout(resolve, 20));
  }
  function finish(results) {
    console.log(JSON.stringify(results));
    rtmp.close();
    rtsp.close();
    process.exit(0);
  }
`;

// Peers for the slow-name tests: nginx for RTMP, the GStreamer server for RTSP, reached as "localhost"
// (the server listens on 127.0.0.1 only: a system that gives ::1 first for it is skipped).
async function slowNamesPeers(t) {
  const fs = require('node:fs');
  const { slowNamesPath } = require('./helper');
  const { address } = await require('node:dns').promises.lookup('localhost', { verbatim: true });
  if (!fs.existsSync(slowNamesPath) || address !== '127.0.0.1') {
    t.skip(`${slowNamesPath} missing, or localhost is ${address}`);
    return null;
  }
  const nginx = await peers.startNginx();
  const rtsp = nginx ? await peers.startRtspServer() : null;
  if (!rtsp) {
    t.skip('nginx with its RTMP module or the GStreamer RTSP server missing');
    if (nginx) await nginx.stop();
    return null;
  }
  const dir = fs.mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'qvx-slow-'));
  return {
    nginx,
    rtsp,
    // Runs the script in a child whose look-ups of *.slow.test take slowMs; its printed results.
    run(script, slowMs) {
      const { runScript } = require('./helper');
      const result = runScript(slowNamesPrelude + script, { timeoutMs: 40000, preload: slowNamesPath,
        env: { QVX_SLOW_DNS_MS: String(slowMs), QVX_SLOW_DNS_LOG: `${dir}/started`, RTMP_PORT: String(nginx.port),
          RTSP_PORT: String(rtsp.port) } });
      assert.strictEqual(result.status, 0, `${result.signal || ''} ${result.stderr}`);
      return JSON.parse(result.stdout.trim().split('\n').pop());
    },
    async stop() {
      await nginx.stop();
      await rtsp.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

test('Connectors: names whose look-up takes 6 s hold up no connect to localhost (RTMP to nginx, RTSP to GStreamer)', async (t) => {
  const setup = await slowNamesPeers(t);
  if (!setup) return;
  try {
    const results = setup.run(`
      const results = {};
      for (const name of ['a', 'b', 'c']) {
        connect('rtmp', name + '.slow.test', 1935);
        connect('rtsp', name + '.slow.test', 554);
      }
      // Once a slow look-up holds each connector's resolver (one at a time was all it took).
      slowStarted(2).then(() => {
        const near = { rtmp: connect('rtmp', 'localhost', process.env.RTMP_PORT),
          rtsp: connect('rtsp', 'localhost', process.env.RTSP_PORT) };
        for (const side of ['rtmp', 'rtsp']) near[side].done.then((outcome) => { results[side] = outcome; });
        Promise.all([near.rtmp.done, near.rtsp.done]).then(() => finish(results));
        setTimeout(() => finish(results), 5000);
      });
    `, 6000);
    t.diagnostic(`localhost answered after: RTMP ${results.rtmp && results.rtmp.ms} ms, RTSP ${results.rtsp && results.rtsp.ms} ms`);
    for (const side of ['rtmp', 'rtsp']) {
      const outcome = results[side];
      assert.ok(outcome, `${side}: localhost not answered within 5 s; ${JSON.stringify(results)}`);
      assert.ok(outcome.ok, `${side}: ${JSON.stringify(outcome)}`);
      assert.ok(outcome.ms < 3000, `${side}: answered after ${outcome.ms} ms`);
    }
  } finally {
    await setup.stop();
  }
});

test('Connectors: more slow look-ups than the queue takes fail at once with words, and the connectors live on', async (t) => {
  const setup = await slowNamesPeers(t);
  if (!setup) return;
  const slowMs = 2000;
  try {
    const results = setup.run(`
      const capacity = 64;
      const results = {};
      (async () => {
        for (const side of ['rtmp', 'rtsp']) {
          const slow = [];
          for (let i = 0; i < capacity + 6; ++i) slow.push(connect(side, 'n' + i + '.slow.test', 1935));
          const refused = [];
          for (const { done } of slow) done.then((outcome) => refused.push(outcome));
          const end = Date.now() + 5000;
          while (refused.length < 6 && Date.now() < end) await new Promise((resolve) => setTimeout(resolve, 20));
          const answered = refused.slice();
          // The owners of the others give up on them (their look-ups must not hold up what comes next).
          for (const { conn } of slow) conn.close();
          const near = await connect(side, 'localhost', process.env[side.toUpperCase() + '_PORT']).done;
          results[side] = { refused: answered, near };
        }
        finish(results);
      })();
    `, slowMs);
    t.diagnostic(['rtmp', 'rtsp'].map((side) => `${side}: ${results[side].refused.length} refused at once, localhost ` +
      `answered after ${results[side].near.ms} ms`).join('; '));
    for (const side of ['rtmp', 'rtsp']) {
      const { refused, near } = results[side];
      assert.ok(refused.length >= 6, `${side}: ${JSON.stringify(refused)}`);
      for (const outcome of refused) {
        assert.strictEqual(outcome.code, 46, `${side}: ${JSON.stringify(outcome)}`);
        assert.strictEqual(outcome.reason, 'queue is full');
        assert.ok(outcome.ms < 2000, `${side}: refused after ${outcome.ms} ms`);
        if (side === 'rtsp') assert.match(outcome.said, /Cannot resolve host "n\d+\.slow\.test": too many look-ups waiting/);
      }
      // Served once the look-ups left running come back, not after the whole queue.
      assert.ok(near.ok, `${side}: ${JSON.stringify(near)}`);
      assert.ok(near.ms < slowMs + 3000, `${side}: localhost answered after ${near.ms} ms`);
    }
  } finally {
    await setup.stop();
  }
});

for (const overTCP of [false, true]) {
  test(`RTSPConnection ingests from the GStreamer RTSP server over ${overTCP ? 'TCP' : 'UDP'}; relayed to nginx it plays`, async (t) => {
    const rtsp = await peers.startRtspServer();
    const nginx = rtsp ? await peers.startNginx() : null;
    if (!rtsp || !nginx || !peers.hasTool('ffprobe')) {
      t.skip('GStreamer RTSP server, nginx or ffprobe missing');
      if (rtsp) await rtsp.stop();
      if (nginx) await nginx.stop();
      return;
    }
    const publishId = 0;
    const { connector } = startedRTSPConnector({ numOfThreads: 2, publishId, activeCheckInterval: 60,
      activeConnTimeout: 36000, deadConnTimeout: 300 });
    const relay = startedRTMPConnector(publishId).connector;
    const name = overTCP ? 'camtcp' : 'camudp';
    try {
      const conn = connector.createConnection();
      const events = record(conn);
      const delivered = { sdp: null, packets: 0, closes: [] };
      conn._internalCallback = (event, value) => {
        if (event === 'recvSDP') delivered.sdp = value;
        else if (event === 'data') delivered.packets += 1;
        else if (event === 'close') delivered.closes.push(value);
      };
      const notified = await new Promise((resolve) => conn.openNotify(0x300, (e) => resolve(e)));
      assert.strictEqual(notified, null);
      const options = { streamName: name, overTCP };
      if (overTCP) options.maxRTCPPacketSize = 4096;
      const started = await withTimeout(new Promise((resolve) => conn.__connect__(rtsp.url, options,
        (error, publishIdValue, streamName) => resolve({ error, publishIdValue, streamName }))), 15000, 'ingest start');
      assert.strictEqual(started.error, null);
      assert.strictEqual(started.streamName, name);
      assert.strictEqual(typeof started.publishIdValue, 'number');
      assert.strictEqual(conn.connected, true);
      await until(() => delivered.sdp && delivered.packets >= 10, 10000, 'SDP and packets');
      assert.match(delivered.sdp, /m=video/);
      const stat = await new Promise((resolve) => conn.stat((e, value) => resolve({ e, value })));
      assert.strictEqual(stat.e, null);
      assert.strictEqual(stat.value.name, name);

      // Push the ingested stream to nginx; ffprobe decodes it there.
      const push = relay.createConnection();
      record(push);
      const base = `rtmp://127.0.0.1:${nginx.port}/live`;
      const connected = await withTimeout(nc.connect(push, base), 10000, 'connect to nginx');
      assert.strictEqual(connected.call.name, '_result');
      const out = await nc.stream(push);
      const published = await nc.request(push, '__publishStream__', out, name, name, []);
      assert.strictEqual(published.error, null);
      const probe = await peers.probeFrames(`${base}/${name}`, 10);
      assert.ok(probe.ok, 'ffprobe read the ingest relayed through nginx');
      assert.strictEqual(probe.codec, 'h264');
      assert.strictEqual(probe.width, 640);
      assert.strictEqual(probe.height, 360);
      assert.ok(probe.frames >= 5, `frames: ${probe.frames}`);

      // Closing the ingest reports close and leaves it unconnected.
      conn.close();
      await until(() => delivered.closes.length > 0, 5000, 'close of the ingest');
      assert.strictEqual(conn.connected, false);
      assert.deepStrictEqual(events, []);
    } finally {
      relay.close();
      connector.close();
      await rtsp.stop();
      await nginx.stop();
    }
  });
}

test('RTSPConnector: closing with a running ingest returns and calls the pending callbacks', async (t) => {
  const rtsp = await peers.startRtspServer();
  if (!rtsp) {
    t.skip('GStreamer RTSP server missing');
    return;
  }
  const { connector, events } = startedRTSPConnector();
  try {
    const running = connector.createConnection();
    record(running);
    const started = await withTimeout(new Promise((resolve) => running.__connect__(rtsp.url, { streamName: 'closing1' },
      (error) => resolve(error))), 15000, 'ingest start');
    assert.strictEqual(started, null);
    // A second ingest whose connect is still on its way when the connector closes.
    const pending = connector.createConnection();
    record(pending);
    const outcome = new Promise((resolve) => pending.__connect__(rtsp.url, { streamName: 'closing2' },
      (error) => resolve(error)));
    connector.close();
    assert.deepStrictEqual(events, [['close', undefined]]);
    const error = await withTimeout(outcome, 5000, 'pending connect callback');
    assert.ok(error === null || error instanceof Error);
    await until(() => !running.connected, 5000, 'the running ingest closing');
    assert.strictEqual(running.connected, false);
    const walked = [];
    connector.enumConnections((object, last) => walked.push([object, last]));
    assert.deepStrictEqual(walked, [[null, true]]);
  } finally {
    connector.close();
    await rtsp.stop();
  }
});

test('examples/relay.js: an nginx stream (edge) and an RTSP ingest are played from the JavaScript server', async (t) => {
  const rtsp = await peers.startRtspServer();
  const nginx = rtsp ? await peers.startNginx() : null;
  if (!rtsp || !nginx || !peers.hasTool('ffmpeg') || !peers.hasTool('ffprobe')) {
    t.skip('GStreamer RTSP server, nginx, ffmpeg or ffprobe missing');
    if (rtsp) await rtsp.stop();
    if (nginx) await nginx.stop();
    return;
  }
  const { spawn } = require('node:child_process');
  const path = require('node:path');
  const publisher = peers.startPublisher(`rtmp://127.0.0.1:${nginx.port}/live/src`);
  const port = await peers.freePort();
  const relay = spawn(process.execPath, [path.resolve(__dirname, '../../examples/relay.js')], {
    env: { ...process.env, PORT: String(port), HOST: '127.0.0.1', RETRY_MS: '500',
      SOURCE: `rtmp://127.0.0.1:${nginx.port}/live/src`, RTSP: rtsp.url },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  relay.stdout.on('data', (chunk) => { stdout += chunk; });
  relay.stderr.on('data', (chunk) => { stderr += chunk; });
  try {
    // Both sources are in: the relay says so once each plays.
    await until(() => stdout.includes('-> live/edge') && stdout.includes('-> live/camera'), 15000,
      'the edge and the ingest').catch((error) => assert.fail(`${error.message}; relay said: ${stdout}${stderr}`));
    const edge = await peers.probeFrames(`rtmp://127.0.0.1:${port}/live/edge`, 10);
    assert.ok(edge.ok, `edge stream played; relay said: ${stderr}`);
    assert.strictEqual(edge.codec, 'h264');
    assert.strictEqual(edge.width, 320);
    assert.ok(edge.frames >= 5);
    const camera = await peers.probeFrames(`rtmp://127.0.0.1:${port}/live/camera`, 10);
    assert.ok(camera.ok, `camera stream played; relay said: ${stderr}`);
    assert.strictEqual(camera.codec, 'h264');
    assert.strictEqual(camera.width, 640);
    assert.strictEqual(camera.height, 360);
    assert.ok(camera.frames >= 5);
  } finally {
    await peers.stopChild(relay);
    if (publisher) await publisher.stop();
    await rtsp.stop();
    await nginx.stop();
  }
});

test('NetConnection against our own server: connect, call, create a stream and pull a live stream (edge)', async (t) => {
  if (!peers.hasTool('ffmpeg')) {
    t.skip('ffmpeg missing');
    return;
  }
  const { spawn } = require('node:child_process');
  const path = require('node:path');
  const port = await peers.freePort();
  const server = spawn(process.execPath, [path.resolve(__dirname, '../../examples/server.js')], {
    env: { ...process.env, PORT: String(port), HOST: '127.0.0.1' },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let said = '';
  server.stdout.on('data', (chunk) => { said += chunk; });
  const ours = `rtmp://127.0.0.1:${port}/live`;
  let publisher = null;
  const { connector } = startedRTMPConnector(0);
  try {
    assert.ok(await peers.waitForListening(port), 'our server listens');
    publisher = peers.startPublisher(`${ours}/cam`);
    await until(() => /publish\s+\S+ live\/cam/.test(said), 10000, 'the publisher reaching our server');
    const pull = connector.createConnection();
    const events = record(pull);
    const packets = [];
    pull._internalCallback = (name, value) => { if (name === 'data') packets.push(value); };
    const connected = await withTimeout(nc.connect(pull, ours), 10000, 'connect to our server');
    assert.strictEqual(connected.call.name, '_result');
    assert.strictEqual(pull.connected, true);
    const stream = await nc.stream(pull);
    assert.strictEqual((await nc.request(pull, '__setStreamFlags__', stream, FLAG_DELIVER)).error, null);
    const edged = await nc.request(pull, '__edgeStream__', stream, 'cam', 'fromours', []);
    assert.strictEqual(edged.error, null);
    assert.strictEqual(edged.rest[0], 'fromours');
    await until(() => packets.filter((p) => p.type === 9).length >= 10, 10000, 'video packets pulled from our server');
    assert.ok(packets.some((p) => p.type === 9 && p.data && p.data.length > 0));
    assert.deepStrictEqual(events, []);
  } finally {
    connector.close();
    if (publisher) await publisher.stop();
    await peers.stopChild(server);
  }
});

test('NetConnection: a stream request for a stream id never created says there is no such stream', async (t) => {
  const { server } = await startAcceptingServer(qvx, await peers.freePort());
  t.after(() => server.close());
  const { connector } = startedRTMPConnector(0);
  t.after(() => connector.close());
  const conn = connector.createConnection();
  const events = record(conn);
  conn._internalCallback = () => {};
  const connected = await withTimeout(nc.connect(conn, `rtmp://127.0.0.1:${server.port}/live`), 10000, 'connect');
  assert.strictEqual(connected.error, undefined);
  for (const [method, ...args] of [['__edgeStream__', 7, 'remote', 'local', []],
    ['__publishStream__', 7, 'remote', 'local', []], ['__setStreamFlags__', 7, FLAG_DELIVER],
    ['__setStreamDelay__', 7, 100]]) {
    const { error } = await withTimeout(nc.request(conn, method, ...args), 10000, method);
    assert.ok(error instanceof Error, method);
    assert.deepStrictEqual([error.message, error.reason], ['ENOTFOUND', 'no such stream'], method);
  }
  assert.deepStrictEqual(events, []);
});

test('a callback of enumConnections or enumClients that throws is reported as uncaught and ends the walk', () => {
  const { runScript } = require('./helper');
  const path = require('node:path');
  const result = runScript(`
    const qvx = require(process.env.MODULE);
    const { rtmpConnect } = require(${JSON.stringify(path.join(__dirname, 'rtmpclient.js'))});
    const net = require('node:net');
    const uncaught = [];
    process.on('uncaughtException', (error) => uncaught.push(error.message));
    const options = qvx.createRTMPOptions(true);
    options.rtmpHost = '127.0.0.1';
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      options.rtmpPort = probe.address().port;
      probe.close(run);
    });
    function started(object) {
      object.emit = () => {};
      object.start((error) => { if (error) throw error; });
      return object;
    }
    function run() {
      const server = qvx.createRTMPServer(options);
      server._internalCallback = function (event, info) { if (event === 'connect') this.accept(info, true); };
      const app = qvx.createApplication('live');
      app._internalCallback = function (event, call) { this.accept(call, call.client, true); };
      server.register(app);
      const lonely = qvx.createApplication('lonely');
      server.register(lonely);
      started(server);
      const connector = started(qvx.createRTMPConnector(qvx.createRTMPOptions()));
      connector.createConnection();
      connector.createConnection();
      const empty = started(qvx.createRTMPConnector(qvx.createRTMPOptions()));
      rtmpConnect(options.rtmpPort, 'live', { leave: false, waitMs: 20000 });
      rtmpConnect(options.rtmpPort, 'live', { leave: false, waitMs: 20000 });
      const wait = setInterval(() => {
        if (app.clients.length < 2) return;
        clearInterval(wait);
        const outcomes = {};
        for (const [label, walk] of [
          ['enumClients', (fn) => app.enumClients(fn)],
          ['enumClients (none)', (fn) => lonely.enumClients(fn)],
          ['enumConnections', (fn) => connector.enumConnections(fn)],
          ['enumConnections (none)', (fn) => empty.enumConnections(fn)],
        ]) {
          let calls = 0;
          const before = uncaught.length;
          try {
            walk(() => { calls++; throw new Error(label); });
            outcomes[label] = { returned: true, calls, uncaught: uncaught.slice(before) };
          } catch (error) {
            outcomes[label] = { returned: false, calls, thrown: error.message };
          }
        }
        console.log(JSON.stringify(outcomes));
        process.exit(0);
      }, 10);
    }
  `, { timeoutMs: 30000 });
  assert.strictEqual(result.status, 0, result.stderr);
  const outcomes = JSON.parse(result.stdout.trim().split('\n').pop());
  for (const label of ['enumClients', 'enumClients (none)', 'enumConnections', 'enumConnections (none)'])
    assert.deepStrictEqual(outcomes[label], { returned: true, calls: 1, uncaught: [label] }, label);
});

test('examples/relay.js: with our own server upstream, the edge comes back when the upstream publisher does', async (t) => {
  if (!peers.hasTool('ffmpeg') || !peers.hasTool('ffprobe')) return t.skip('ffmpeg or ffprobe missing');
  const { spawn } = require('node:child_process');
  const path = require('node:path');
  const upstreamPort = await peers.freePort();
  const upstream = spawn(process.execPath, [path.resolve(__dirname, '../../examples/server.js')], {
    env: { ...process.env, PORT: String(upstreamPort), HOST: '127.0.0.1' },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let upstreamSaid = '';
  upstream.stdout.on('data', (chunk) => { upstreamSaid += chunk; });
  const source = `rtmp://127.0.0.1:${upstreamPort}/live/cam`;
  const port = await peers.freePort();
  let publisher = null;
  let relay = null;
  let output = '';
  try {
    // The relay says it pulls only once the upstream plays the stream: the publisher must reach it.
    assert.ok(await peers.waitForListening(upstreamPort), 'the upstream listens');
    publisher = peers.startPublisher(source);
    await until(() => /publish\s+\S+ live\/cam/.test(upstreamSaid), 10000, 'the publisher reaching the upstream');
    relay = spawn(process.execPath, [path.resolve(__dirname, '../../examples/relay.js')], {
      env: { ...process.env, PORT: String(port), HOST: '127.0.0.1', RETRY_MS: '300', SOURCE: source },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    relay.stdout.on('data', (chunk) => { output += chunk; });
    relay.stderr.on('data', (chunk) => { output += chunk; });
    const edge = `rtmp://127.0.0.1:${port}/live/edge`;
    await until(() => output.includes('-> live/edge'), 10000, 'the first pull');
    assert.ok((await peers.probeFrames(edge, 5)).ok, `edge played; relay said: ${output}`);

    // The relay sees the upstream stream end before the publisher comes back.
    const before = output.length;
    await publisher.stop();
    publisher = null;
    await until(() => output.slice(before).includes('pulling again'), 15000, 'the relay seeing the stream end');
    publisher = peers.startPublisher(source);
    // Played again once the relay has pulled again; each probe waits up to its own time-out.
    let again = { ok: false, frames: 0 };
    const end = Date.now() + 20000;
    while (!(again.ok && again.frames >= 5) && Date.now() < end) {
      again = await peers.probeFrames(edge, 5, 6000);
      if (!again.ok) await peers.sleep(300);
    }
    assert.ok(again.ok && again.frames >= 5, `edge played again; relay said: ${output}`);
    assert.match(output, /pulling again/);
  } finally {
    if (relay) await peers.stopChild(relay);
    if (publisher) await publisher.stop();
    await peers.stopChild(upstream);
  }
});
