'use strict';
// A native method reads all its arguments before it looks at the object it acts on: a getter among the
// arguments (an object property turned into AMF, an option, an accept's info, a fed packet) may close
// the server, connector, client or pipe, or call the very method again, and the call still acts on what
// is there after it, tells its outcome once and never touches a freed object. Nor does a setter of a
// class's prototype run while the module makes an object of it (a connection, a received command). Each case runs in a
// process of its own, since the fault is a crash (or, under ASan, a report).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { runScript } = require('./helper');

const prelude = `
  const fs = require('node:fs');
  const qvx = require(process.env.MODULE);
  const { rtmpConnect } = require(${JSON.stringify(path.join(__dirname, 'rtmpclient.js'))});
  const quiet = (object) => { const said = []; object.emit = (name, error) => said.push(error && error.message || name); return said; };
  const until = async (condition, what, ms = 10000) => {
    const end = Date.now() + ms;
    while (!condition()) {
      if (Date.now() > end) throw new Error('timed out: ' + what);
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  };
  const message = (error) => (error ? error.message : null);
  // A started server on a port of its own whose application "live" hands each connect to onConnect
  // (which accepts it unless it answers false).
  async function startServer(onConnect = () => true) {
    const options = qvx.createRTMPOptions(true);
    options.rtmpHost = '127.0.0.1';
    options.rtmpPort = 0;
    const server = qvx.createRTMPServer(options);
    const errors = quiet(server);
    server._internalCallback = (event, info) => server.accept(info, true);
    const app = qvx.createApplication('live');
    quiet(app);
    const clients = [];
    app._internalCallback = (event, call) => {
      quiet(call.client);
      call.client._internalCallback = () => {};
      clients.push(call.client);
      if (onConnect(call, app) !== false) app.accept(call, call.client, true);
    };
    server.register(app);
    const port = await new Promise((resolve, reject) => server.start((error, bound) => (error ? reject(error) : resolve(bound))));
    return { server, app, port, clients, errors, url: 'rtmp://127.0.0.1:' + port + '/live' };
  }
  function startConnector() {
    const connector = qvx.createRTMPConnector(qvx.createRTMPOptions(false));
    quiet(connector);
    connector.start((error) => { if (error) throw error; });
    return connector;
  }
  // A NetConnection of a started connector, connected to url.
  async function connected(connector, url) {
    const conn = connector.createConnection();
    quiet(conn);
    conn._internalCallback = () => {};
    const answer = await new Promise((resolve) => conn.__connect__(url, {}, [], (call, error) => resolve(error || call)));
    if (!conn.connected) throw new Error('not connected: ' + (answer && answer.message));
    return conn;
  }
  const threads = () => fs.readdirSync('/proc/self/task').length;
  // A TCP server on a port of its own that takes connections and says nothing; accepted counts them.
  async function silentPeer() {
    const net = require('node:net');
    const sockets = [];
    const server = net.createServer((socket) => { socket.on('error', () => {}); sockets.push(socket); });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return { port: server.address().port, accepted: () => sockets.length,
      close: () => { for (const socket of sockets) socket.destroy(); server.close(); } };
  }
  async function startRTSPConnector() {
    const rtsp = qvx.createRTSPConnector({ numOfThreads: 1 });
    quiet(rtsp);
    await new Promise((resolve, reject) => rtsp.start((error) => (error ? reject(error) : resolve())));
    return rtsp;
  }
  // What an error tells: its message, and its code and reason (and detail) when it has them.
  const told = (error) => (error ? [error.message, error.code, error.reason].filter((x) => x !== undefined) : null);
  const report = (result) => { console.log('RESULT ' + JSON.stringify(result)); process.exit(0); };
  process.on('unhandledRejection', (error) => { console.error(error); process.exit(3); });
`;

// label, the body of an async function ending in report(result), the result expected.
const cases = [
  ['call.echo whose argument echoes the same call: one reply goes out, the second echo throws', `
    let inner = 'not run', outer = 'returned';
    const { server, port } = await startServer((call) => {
      try {
        call.echo('_result', { get fmsVer() {
          try { call.echo('_result', { code: 'NetConnection.Connect.Success' }); inner = 'sent'; }
          catch (error) { inner = error.message; }
          return 'x';
        } }, { code: 'NetConnection.Connect.Success' });
      } catch (error) { outer = error.message; }
      call.client.__call__({ name: 'marker', args: [null] });
      return false;
    });
    const peer = await rtmpConnect(port, 'live', { leave: false, waitMs: 10000,
      onCommand: (socket, text) => { if (text.includes('marker')) socket.destroy(); } });
    const results = peer.commands.filter((p) => p.toString('latin1').includes('_result')).length;
    server.close();
    report({ inner, outer, results });
  `, { inner: 'sent', outer: "Can't echo twice.", results: 1 }],

  ['call.echo whose argument closes the server', `
    let outcome = 'not run';
    let server;
    const s = await startServer((call) => {
      try {
        call.echo('_result', { get fmsVer() { server.close(); return 'x'; } });
        outcome = 'returned';
      } catch (error) { outcome = error.message; }
      return false;
    });
    server = s.server;
    await rtmpConnect(s.port, 'live', { waitMs: 3000 });
    report({ outcome });
  `, { outcome: 'returned' }],

  ['client.__call__ whose argument closes the client and the server: the callback hears ECLOSED once', `
    const s = await startServer();
    const peer = rtmpConnect(s.port, 'live', { leave: false, waitMs: 5000 });
    await until(() => s.clients.length === 1 && s.clients[0].connected !== false, 'the client');
    const client = s.clients[0];
    const answers = [];
    client.__call__({ name: 'onStatus', callback: (call, error) => answers.push(message(error)),
      args: [null, { get code() { client.close(); s.server.close(); return 'x'; } }] });
    await peer;
    report({ answers });
  `, { answers: ['ECLOSED'] }],

  ['NetConnection.__call__ whose argument closes the connector', `
    const s = await startServer();
    const connector = startConnector();
    const conn = await connected(connector, s.url);
    const answers = [];
    conn.__call__({ name: 'ping', callback: (call, error) => answers.push(message(error)),
      args: [null, { get x() { connector.close(); return 1; } }] });
    s.server.close();
    report({ answers });
  `, { answers: ['ECLOSED'] }],

  ['NetConnection.__edgeStream__ whose arguments close the connector', `
    const s = await startServer();
    const connector = startConnector();
    const conn = await connected(connector, s.url);
    const answers = [];
    conn.__edgeStream__(1, 'remote', 'local', [{ get x() { connector.close(); return 1; } }],
      (error) => answers.push(message(error)));
    s.server.close();
    report({ answers });
  `, { answers: ['ECLOSED'] }],

  ['NetConnection.__connect__ whose properties close the connector', `
    const s = await startServer();
    const connector = startConnector();
    const conn = connector.createConnection();
    quiet(conn);
    const answers = [];
    conn.__connect__(s.url, { get app() { connector.close(); return 'live'; } }, [],
      (call, error) => answers.push(message(error)));
    s.server.close();
    report({ answers });
  `, { answers: ['ECLOSED'] }],

  ['NetConnection.__connect__ called again from its own properties: each callback called once', `
    const s = await startServer();
    const connector = startConnector();
    const conn = connector.createConnection();
    quiet(conn);
    conn._internalCallback = () => {};
    const outer = [], inner = [];
    let again = false;
    conn.__connect__(s.url, { get app() {
      if (!again) {
        again = true;
        conn.__connect__(s.url, { app: 'live' }, [], (call, error) => inner.push(error ? error.message : call.name));
      }
      return 'live';
    } }, [], (call, error) => outer.push(error ? error.message : call.name));
    await until(() => inner.length > 0 && outer.length > 0, 'both callbacks');
    await until(() => conn.connected, 'the connection');
    connector.close();
    s.server.close();
    report({ outer, inner });
  `, { outer: ['ECONNECTING'], inner: ['_result'] }],

  ['RTSPConnection.__connect__ whose options close the connector', `
    const rtsp = qvx.createRTSPConnector({ numOfThreads: 1 });
    quiet(rtsp);
    rtsp.start((error) => { if (error) throw error; });
    const conn = rtsp.createConnection();
    quiet(conn);
    const answers = [];
    conn.__connect__('rtsp://127.0.0.1:1/x', { get streamName() { rtsp.close(); return 'x'; } },
      (error) => answers.push(message(error)));
    report({ answers });
  `, { answers: ['ECLOSED'] }],

  ['server.accept whose info closes the server: "Server is not running."', `
    const s = await startServer();
    let outcome = 'returned';
    try { s.server.accept({ get clientId() { s.server.close(); return 'nobody'; } }); }
    catch (error) { outcome = error.message; }
    report({ outcome, errors: s.errors });
  `, { outcome: 'returned', errors: ['close', 'Server is not running.'] }],

  ['app.accept refusing a client whose clientInfo closes the server', `
    let outcome = 'not run';
    let server;
    const s = await startServer((call, app) => {
      Object.defineProperty(call.client, 'clientInfo', { get() { server.close(); return { objectEncoding: 0 }; } });
      try { app.accept(call, call.client, false); outcome = 'returned'; } catch (error) { outcome = error.message; }
      return false;
    });
    server = s.server;
    await rtmpConnect(s.port, 'live', { waitMs: 3000 });
    report({ outcome });
  `, { outcome: 'returned' }],

  ['PublishPipe.__feed__ whose description closes the pipe', `
    const pool = qvx.createPublishPool(false, {});
    pool._internalCallback = () => {};
    const pipe = pool.createPublishPipe('fed');
    pipe._internalCallback = () => {};
    const fed = pipe.__feed__({ type: 9, get timestamp() { pipe.close(); return 0; }, data: [Buffer.alloc(4)] });
    const command = pool.createPublishPipe('command');
    command._internalCallback = () => {};
    const fedCommand = command.__feed__({ type: 20, name: 'onCue', args: [{ get at() { command.close(); return 1; } }] });
    pool.destroy();
    report({ fed, fedCommand });
  `, { fed: false, fedCommand: false }],

  ['PublishPipe.__feed__ whose description destroys the pool', `
    const pool = qvx.createPublishPool(false, {});
    pool._internalCallback = () => {};
    const pipe = pool.createPublishPipe('fed');
    pipe._internalCallback = () => {};
    const fed = pipe.__feed__({ type: 18, timestamp: 0, metadata: { get width() { pool.destroy(); return 1; } } });
    pipe.close();
    report({ fed: typeof fed });
  `, { fed: 'boolean' }],

  ['RTSPConnector.start called again from an option: it starts once, and its threads end with close', `
    const before = threads();
    const answers = [];
    let again = false;
    const rtsp = qvx.createRTSPConnector({ get numOfThreads() {
      if (!again) { again = true; rtsp.start((error) => answers.push(['inner', message(error)])); }
      return 2;
    } });
    quiet(rtsp);
    rtsp.start((error) => answers.push(['outer', message(error)]));
    rtsp.close();
    await until(() => threads() === before, 'the threads to end', 5000).catch(() => {});
    report({ answers, leaked: threads() - before });
  `, { answers: [['inner', null], ['outer', 'Connector is alreay running.']], leaked: 0 }],

  ['RTSPConnector closed from an option of its start: the start fails and it never runs', `
    const rtsp = qvx.createRTSPConnector({ get numOfThreads() { rtsp.close(); return 1; } });
    const said = quiet(rtsp);
    const answers = [];
    rtsp.start((error) => answers.push(message(error)));
    const conn = rtsp.createConnection();
    report({ answers, created: conn !== undefined, said });
  `, { answers: ['Connector state error.'], created: false, said: ['close', 'Connector not run.'] }],

  ['createConnection whose new object meets setters of its prototype: none runs while it is wired', `
    const outcome = {};
    for (const [label, connector, cls] of [
      ['RTMP', qvx.createRTMPConnector(qvx.createRTMPOptions(false)), qvx.NetConnection],
      ['RTSP', qvx.createRTSPConnector({ numOfThreads: 1 }), qvx.RTSPConnection]]) {
      quiet(connector);
      connector.start((error) => { if (error) throw error; });
      let ran = 0;
      for (const name of ['clientId', 'streams'])
        Object.defineProperty(cls.prototype, name, { set() { ran++; connector.close(); }, configurable: true });
      const conn = connector.createConnection();
      outcome[label] = [ran, typeof conn.clientId, typeof conn.streams];
      connector.close();
    }
    report(outcome);
  `, { RTMP: [0, 'string', 'object'], RTSP: [0, 'string', 'object'] }],

  ['a received command whose RTMPCall prototype has setters that echo it: none runs while it is made', `
    let ran = 0;
    for (const name of ['name', 'transId', 'args'])
      Object.defineProperty(qvx.RTMPCall.prototype, name, { set() { ran++; this.echo('_result', {}); }, configurable: true });
    for (const name of ['clientId', 'clientInfo'])
      Object.defineProperty(qvx.RTMPClient.prototype, name, { set() { ran++; }, configurable: true });
    let seen = null;
    const s = await startServer((call) => { seen = [call.name, call.transId, typeof call.client.clientId]; });
    const peer = await rtmpConnect(s.port, 'live', { waitMs: 5000 });
    s.server.close();
    report({ ran, seen, answer: peer.answer });
  `, { ran: 0, seen: ['connect', 1, 'string'], answer: 'accepted' }],

  ['PublishPipe.__feed__ whose data frees a Buffer read before, or detaches one not read yet', `
    const pool = qvx.createPublishPool(false, {});
    pool._internalCallback = () => {};
    const pipe = pool.createPublishPipe('fed');
    pipe._internalCallback = () => {};
    const outcome = [];
    for (let round = 0; round < 5; round++) {
      // The getter of the second element transfers the first Buffer's memory away and collects it
      // (larger each round, so that its memory goes back to the system).
      let b0 = Buffer.from(new Uint8Array((round + 1) << 21).fill(7).buffer);
      const data = [b0, null];
      Object.defineProperty(data, 1, { enumerable: true, get() {
        structuredClone(b0.buffer, { transfer: [b0.buffer] });
        b0 = null;
        global.gc();
        return Buffer.alloc(16);
      } });
      outcome.push(pipe.__feed__({ type: 9, timestamp: round, data }));
    }
    // The getter of the first element detaches the second: nothing is left of it to send.
    const b1 = Buffer.from(new Uint8Array(64).buffer);
    const later = [null, b1];
    Object.defineProperty(later, 0, { enumerable: true, get() {
      structuredClone(b1.buffer, { transfer: [b1.buffer] });
      return Buffer.alloc(16);
    } });
    try { pipe.__feed__({ type: 9, timestamp: 9, data: later }); outcome.push('returned'); }
    catch (error) { outcome.push(error.name); }
    pipe.close();
    pool.destroy();
    report({ outcome });
  `, { outcome: [true, true, true, true, true, 'TypeError'] }, { gc: true }],

  ['PublishPipe.__feed__ with no Buffers in data is a TypeError', `
    const pool = qvx.createPublishPool(false, {});
    pool._internalCallback = () => {};
    const pipe = pool.createPublishPipe('fed');
    pipe._internalCallback = () => {};
    const outcome = [];
    for (const data of [[], undefined, [Buffer.alloc(2), 'x'], [new Uint16Array(2)]]) {
      try { outcome.push(pipe.__feed__({ type: 9, timestamp: 0, data })); } catch (error) { outcome.push(error.name); }
    }
    outcome.push(pipe.__feed__({ type: 8, timestamp: 0, data: [Buffer.alloc(0), Buffer.alloc(3)] }));
    pipe.close();
    pool.destroy();
    report({ outcome });
  `, { outcome: ['TypeError', 'TypeError', 'TypeError', 'TypeError', true] }],

  ['members a peer names "__proto__" arrive as data, in AMF0 and AMF3, objects and arrays', `
    let resolveCalls;
    const calls = new Promise((resolve) => { resolveCalls = resolve; });
    const seen = [];
    const s = await startServer((call) => {
      call.client._internalCallback = (event, command) => {
        if (event !== 'command' || command.name !== 'probe') return;
        const object = command.props;
        const [array] = command.args;
        seen.push([Object.getPrototypeOf(object) === Object.prototype, Object.hasOwn(object, '__proto__'),
          JSON.stringify(object.__proto__), Array.isArray(array) || Object.getPrototypeOf(array) === Object.prototype,
          Object.hasOwn(array, '__proto__'), array[0]]);
        if (seen.length === 2) resolveCalls();
      };
    });
    // No setter of a prototype runs while a received value is made.
    let ran = 0;
    Object.defineProperty(Object.prototype, 'polluted', { set() { ran++; }, configurable: true });
    const connector = startConnector();
    const conn = await connected(connector, s.url);
    const array = [5];
    Object.defineProperty(array, '__proto__', { value: 'array member', enumerable: true });
    for (const encoding of [0, 3])
      conn.__call__({ name: 'probe', args: [{ ['__proto__']: { polluted: 1 }, polluted: 2 }, array] }, encoding);
    await calls;
    connector.close();
    s.server.close();
    report({ seen, ran, clean: ({}).polluted === undefined });
  `, { seen: [[true, true, '{"polluted":1}', true, true, 5], [true, true, '{"polluted":1}', true, true, 5]],
    ran: 0, clean: true }],

  ['RTSPConnection closed while its connect waits on a silent peer: ECLOSED once, and close() never emits "error"', `
    const peer = await silentPeer();
    const rtsp = await startRTSPConnector();
    const conn = rtsp.createConnection();
    const said = quiet(conn);
    const answers = [];
    conn.__connect__('rtsp://127.0.0.1:' + peer.port + '/x', { streamName: 'x' }, (error) => answers.push(told(error)));
    await until(() => peer.accepted() > 0, 'the connection');
    conn.close();
    await until(() => answers.length > 0, 'the answer');
    conn.close();
    // A connect that failed (nothing listens), then close() twice.
    const failed = rtsp.createConnection();
    const saidFailed = quiet(failed);
    const failures = [];
    failed.__connect__('rtsp://127.0.0.1:1/x', { streamName: 'y' }, (error) => failures.push(told(error)));
    await until(() => failures.length > 0, 'the failure');
    failed.close();
    failed.close();
    rtsp.close();
    await until(() => said.includes('close') && saidFailed.includes('close'), 'the closes').catch(() => {});
    peer.close();
    report({ answers, said: said.filter((n) => n !== 'close'), failures, saidFailed: saidFailed.filter((n) => n !== 'close') });
  `, { answers: [['ECLOSED']], said: [], failures: [['ECONNECT', 12, 'connection refused']], saidFailed: [] }],

  ['NetConnection to a silent peer: a time-out is a time-out; closed during the handshake, ECLOSED; close() emits no "error"', `
    const peer = await silentPeer();
    const options = qvx.createRTMPOptions(false);
    options.connectTimeout = 1;
    const connector = qvx.createRTMPConnector(options);
    quiet(connector);
    await new Promise((resolve, reject) => connector.start((error) => (error ? reject(error) : resolve())));
    const url = 'rtmp://127.0.0.1:' + peer.port + '/live';
    const outcome = {};
    for (const how of ['timeout', 'close']) {
      const conn = connector.createConnection();
      const said = quiet(conn);
      conn._internalCallback = () => {};
      const answers = [];
      const before = peer.accepted();
      conn.__connect__(url, {}, [], (call, error) => answers.push(told(error) || call.name));
      await until(() => peer.accepted() > before, 'the connection');
      if (how === 'close') conn.close();
      await until(() => answers.length > 0, 'the answer');
      conn.close();
      conn.close();
      outcome[how] = { answers, said: said.filter((n) => n !== 'close') };
    }
    connector.close();
    peer.close();
    report(outcome);
  `, { timeout: { answers: [['ECONNECT', 2, 'timed out']], said: [] }, close: { answers: [['ECLOSED']], said: [] } }],
];

test('a getter among the arguments cannot free what the call acts on, nor make it act twice', () => {
  const failures = [];
  for (const [label, body, expected, { gc = false } = {}] of cases) {
    const result = runScript(`${prelude}\n(async () => {\n${body}\n})();`, { timeoutMs: 60000, gc });
    const tail = `${result.stdout.slice(-1000)}\n${result.stderr.slice(-3000)}`;
    const line = (result.stdout || '').split('\n').find((l) => l.startsWith('RESULT '));
    if (result.signal !== null || result.status !== 0 || !line) {
      failures.push(`${label}: ended by ${result.signal || `exit ${result.status}`}\n${tail}`);
      continue;
    }
    try {
      assert.deepEqual(JSON.parse(line.slice(7)), expected);
    } catch (error) {
      failures.push(`${label}: ${line}`);
    }
  }
  assert.deepEqual(failures, []);
});

test('wrong descriptions of a call are a TypeError at once, never a callback or an "error" event', async (t) => {
  const qvx = require('./helper').load();
  const connector = qvx.createRTMPConnector(qvx.createRTMPOptions(false));
  connector.emit = () => {};
  await new Promise((resolve, reject) => connector.start((error) => (error ? reject(error) : resolve())));
  t.after(() => connector.close());
  const said = [];
  const heard = [];
  const targets = [['RTMPClient', new qvx.RTMPClient('byhand')], ['NetConnection', connector.createConnection()]];
  for (const [cls, object] of targets) {
    object.emit = (name, error) => said.push(`${cls}: ${error && error.message}`);
    for (const [what, description] of [
      ['no name', {}],
      ['an empty name', { name: '' }],
      ['a name that is no string', { name: 5 }],
      ['a callback that is no function', { name: 'x', callback: 5 }],
      ['no description', undefined],
    ]) {
      assert.throws(() => object.__call__(description), { name: 'TypeError' }, `${cls}: ${what}`);
    }
    object.__call__({ name: 'x', callback: (call, error) => heard.push(`${cls}: ${error && error.message}`) });
  }
  // Right descriptions on objects that cannot send are answered through their callback, once.
  assert.deepEqual(heard, ['RTMPClient: ECLOSED', 'NetConnection: ENOTCONNECTED']);
  assert.deepEqual(said, []);
});
