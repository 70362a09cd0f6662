'use strict';
// Every request that takes a callback calls it exactly once: on every class, in every state a request can
// meet (made by hand, never connected, connecting, closed, its connector or server closed, the connection
// ending while the request waits), with the error in words. A call that throws (its arguments are wrong)
// never calls its callback: either way a request wrapped in a Promise settles.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');

const { load } = require('./helper');
const { freePort } = require('./peers');
const { rtmpConnect } = require('./rtmpclient');

const qvx = load({ hooks: true });

// Resolves once every record queued for the bridge by now has been delivered.
const fence = () => new Promise((resolve) => qvx._test.post([0], null, resolve));

async function until(condition, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

function quiet(object) {
  const errors = [];
  object.emit = (name, error) => errors.push(error && error.message);
  return errors;
}

// The requests of each class: label, the call with its callback. The callback's error is the Error
// among its arguments (callback(error, ...) for requests, callback(call, error) for calls and connects).
const CLIENT_REQUESTS = [
  ['stat', (o, cb) => o.stat(cb)],
  ['__createStream__', (o, cb) => o.__createStream__(cb)],
  ['__closeStream__', (o, cb) => o.__closeStream__(1, cb)],
  ['__setStreamFlags__', (o, cb) => o.__setStreamFlags__(1, 1, cb)],
  ['__setStreamDelay__', (o, cb) => o.__setStreamDelay__(1, 1, cb)],
  ['sendUserCtrl', (o, cb) => o.sendUserCtrl(0, 1, cb)],
  ['openNotify', (o, cb) => o.openNotify(0x100, cb)],
  ['__localPause__', (o, cb) => o.__localPause__(1, true, 0, cb)],
  ['__createPlayer__', (o, cb) => o.__createPlayer__(new qvx.RTMPCall(), 'live', cb)],
  ['__createPublisher__', (o, cb) => o.__createPublisher__(new qvx.RTMPCall(), cb)],
  ['__call__', (o, cb) => o.__call__({ name: 'onStatus', args: [null, {}], callback: cb })],
];
const NETCONN_REQUESTS = [
  ['__connect__', (o, cb) => o.__connect__('rtmp://127.0.0.1:1/live', {}, [], cb)],
  ['__call__', (o, cb) => o.__call__({ name: 'createStream', args: [null], callback: cb })],
  ['__createStream__', (o, cb) => o.__createStream__(1, cb)],
  ['__closeStream__', (o, cb) => o.__closeStream__(1, cb)],
  ['__edgeStream__', (o, cb) => o.__edgeStream__(1, 'remote', 'local', [], cb)],
  ['__publishStream__', (o, cb) => o.__publishStream__(1, 'remote', 'local', [], cb)],
  ['__setStreamFlags__', (o, cb) => o.__setStreamFlags__(1, 1, cb)],
  ['__setStreamDelay__', (o, cb) => o.__setStreamDelay__(1, 1, cb)],
  ['stat', (o, cb) => o.stat(cb)],
  ['openNotify', (o, cb) => o.openNotify(0x100, cb)],
];
const RTSPCONN_REQUESTS = [
  ['__connect__', (o, cb) => o.__connect__('rtsp://127.0.0.1:1/x', { streamName: 'never' }, cb)],
  ['stat', (o, cb) => o.stat(cb)],
  ['openNotify', (o, cb) => o.openNotify(0x100, cb)],
];

// What each request answers in a state: by default `all`, else the request's own entry. A string is the
// error's message, null an answer without error, ANY any single answer, a class a throw of it (and no call).
const ANY = Symbol('any answer');
function expectations(all, own = {}) {
  return (label) => (label in own ? own[label] : all);
}

test('every request calls its callback exactly once, in every state, with the error in words', async (t) => {
  const checks = [];
  // Runs the requests of table on object; each answer is checked now, and again for a second one at the end.
  async function run(state, object, table, expected) {
    for (const [label, request] of table) {
      const what = `${state}: ${label}`;
      const want = expected(label);
      const calls = [];
      let thrown = null;
      try {
        request(object, (...args) => calls.push(args));
      } catch (error) {
        thrown = error;
      }
      if (typeof want === 'function') {
        assert.ok(thrown instanceof want, `${what}: ${thrown ? thrown.message : 'no throw'}`);
        assert.equal(calls.length, 0, `${what}: a call that throws never calls back`);
        continue;
      }
      assert.equal(thrown, null, `${what}: threw ${thrown && thrown.message}`);
      await until(() => calls.length > 0, what);
      const error = calls[0].find((a) => a instanceof Error);
      if (want !== ANY) assert.equal(error ? error.message : null, want, what);
      checks.push([what, calls]);
    }
  }

  // ---- RTMPClient ----
  const hand = new qvx.RTMPClient('byhand');
  await run('RTMPClient made by hand', hand, CLIENT_REQUESTS,
    expectations('ECLOSED', { __createPlayer__: TypeError, __createPublisher__: TypeError }));

  const options = qvx.createRTMPOptions(true);
  options.rtmpHost = '127.0.0.1';
  options.rtmpPort = await freePort();
  const server = qvx.createRTMPServer(options);
  quiet(server);
  server._internalCallback = (event, info) => server.accept(info, true);
  const app = qvx.createApplication('live');
  quiet(app);
  const clients = [];
  app._internalCallback = (event, call) => {
    const { client } = call;
    client.closed = false;
    client._internalCallback = (ev, value) => { if (ev === 'close' && value === 0) client.closed = true; };
    quiet(client);
    app.accept(call, client, true);
    clients.push(client);
  };
  server.register(app);
  server.start((error) => assert.ifError(error));
  t.after(() => server.close());
  const peers = [rtmpConnect(options.rtmpPort, 'live', { leave: false, waitMs: 20000 }),
    rtmpConnect(options.rtmpPort, 'live', { leave: false, waitMs: 20000 })];
  await until(() => clients.length === 2, 'two clients');
  const [gone, ofClosedServer] = clients;

  // A call waiting for its answer (the peer never answers) when the connection ends.
  const waiting = [];
  gone.__call__({ name: 'ping', args: [null], callback: (...args) => waiting.push(args) });
  gone.close();
  await until(() => gone.closed, 'the close of the first client');
  await until(() => waiting.length > 0, 'the waiting call');
  assert.equal(waiting[0][1] && waiting[0][1].message, 'ECLOSED');
  checks.push(['RTMPClient: a call waiting when its connection ends', waiting]);
  await run('RTMPClient whose connection has gone', gone, CLIENT_REQUESTS, expectations('ECLOSED'));

  // Its server closes while its close report is still on the way.
  server.close();
  await run('RTMPClient of a closed server', ofClosedServer, CLIENT_REQUESTS, expectations('ECLOSED'));
  const started = [];
  server.start((error) => started.push([error]));
  assert.equal(started[0][0].message, 'Server state error.');
  await Promise.all(peers);

  // ---- NetConnection ----
  const connector = qvx.createRTMPConnector(qvx.createRTMPOptions(false));
  quiet(connector);
  connector.start((error) => assert.ifError(error));
  const idle = connector.createConnection();
  quiet(idle);
  await run('NetConnection never connected', idle, NETCONN_REQUESTS, expectations('ENOTCONNECTED', {
    // The connect is tried (and refused: nothing listens on port 1); the connection answers openNotify.
    __connect__: 'ECONNECT', openNotify: ANY,
  }));
  await run('NetConnection, an empty URL', idle, [NETCONN_REQUESTS[0]].map(([l]) =>
    [l, (o, cb) => o.__connect__('', {}, [], cb)]), expectations('ECONNECT'));

  // A listener that never answers the handshake keeps a connect pending.
  const sockets = [];
  const silent = net.createServer((socket) => sockets.push(socket));
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  t.after(() => { for (const s of sockets) s.destroy(); silent.close(); });
  const connecting = connector.createConnection();
  quiet(connecting);
  const pending = [];
  connecting.__connect__(`rtmp://127.0.0.1:${silent.address().port}/live`, {}, [], (...args) => pending.push(args));
  await run('NetConnection connecting', connecting, NETCONN_REQUESTS, expectations('ENOTCONNECTED', {
    __connect__: 'ECONNECTING', openNotify: ANY,
  }));

  // Made by hand it has no connector: nothing could ever connect it.
  await run('NetConnection made by hand', new qvx.NetConnection('byhand'), NETCONN_REQUESTS, expectations('ECLOSED'));

  // Its connector closes: every request answers ECLOSED, before the end of the connection is delivered
  // too, and the pending connect is answered.
  connector.close();
  await run('NetConnection of a closed connector', connecting, NETCONN_REQUESTS, expectations('ECLOSED'));
  await until(() => pending.length > 0 && !connecting.connected, 'the pending connect');
  assert.equal(pending[0][1] && pending[0][1].message, 'ECLOSED');
  checks.push(['NetConnection: a connect waiting when its connector closes', pending]);
  await fence();
  await run('NetConnection closed', idle, NETCONN_REQUESTS, expectations('ECLOSED'));
  const again = [];
  connector.start((error) => again.push(error));
  assert.equal(again[0].message, 'Connector state error.');

  // ---- RTSPConnection ----
  const rtsp = qvx.createRTSPConnector({ numOfThreads: 1 });
  quiet(rtsp);
  rtsp.start((error) => assert.ifError(error));
  const ingest = rtsp.createConnection();
  quiet(ingest);
  await run('RTSPConnection never connected', ingest, RTSPCONN_REQUESTS, expectations(ANY, { __connect__: 'ECONNECT' }));
  const rtspByHand = new qvx.RTSPConnection('byhand');
  await run('RTSPConnection made by hand', rtspByHand, RTSPCONN_REQUESTS, expectations('ECLOSED'));
  rtsp.close();
  await fence();
  await run('RTSPConnection closed', ingest, RTSPCONN_REQUESTS, expectations('ECLOSED'));

  // Options start cannot take: start throws, and never calls back.
  await run('RTSPConnector with an option of the wrong type', qvx.createRTSPConnector({ numOfThreads: 'x' }),
    [['start', (o, cb) => o.start(cb)]], expectations(TypeError));

  // Nothing answers twice: every reply, shutdown and close queued by now has been delivered.
  await fence();
  for (const [what, calls] of checks) assert.equal(calls.length, 1, `${what}: called back ${calls.length} times`);
});
