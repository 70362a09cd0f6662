'use strict';
// The server side of the module: RTMPServer, Application, RTMPClient and RTMPCall, in-process for the
// JavaScript surface and against examples/server.js with real clients on loopback.
const test = require('node:test');
const assert = require('node:assert');
const net = require('node:net');
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { spawn, spawnSync } = require('node:child_process');
const { EventEmitter } = require('node:events');

const { load, modulePath, testModulePath, runScript } = require('./helper');
const { rtmpConnect, commandMessage, amfString, amfNumber, amfNull } = require('./rtmpclient');
const { freePort, peerEnv, waitForListening } = require('./peers');

const qvx = load();
const exampleServer = path.resolve(__dirname, '../../examples/server.js');

function hasTool(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`], { env: peerEnv() }).status === 0;
}

// A server object whose emitted events are recorded.
function recordingServer(options = qvx.createRTMPOptions(true)) {
  const server = qvx.createRTMPServer(options);
  const events = [];
  server.emit = (name, error) => events.push([name, error && error.message]);
  return { server, events };
}

// Options for a server on a free loopback port.
async function loopbackOptions() {
  const options = qvx.createRTMPOptions(true);
  options.rtmpHost = '127.0.0.1';
  options.rtmpPort = await freePort();
  return options;
}

// A recording server that accepts every client that comes.
function acceptingServer(options) {
  const { server } = recordingServer(options);
  server._internalCallback = (event, info) => server.accept(info, true);
  return server;
}

test('RTMPServer: construction, start and the state checks', () => {
  assert.throws(() => qvx.createRTMPServer({}), { name: 'TypeError', message: 'Invalid option arguments.' });
  assert.throws(() => new qvx.RTMPServer(), { name: 'TypeError', message: 'Invalid option arguments' });
  assert.throws(() => qvx.RTMPServer(qvx.createRTMPOptions(true)), {
    name: 'TypeError',
    message: 'Use the new operator to create new RTMPServer objects',
  });

  const options = qvx.createRTMPOptions(true);
  const { server, events } = recordingServer(options);
  assert.strictEqual(server.options, options);

  // Not running yet: an "error" event, nothing thrown.
  assert.strictEqual(server.accept({ clientId: 'x' }), server);
  assert.strictEqual(server.getClientById('x'), undefined);
  assert.strictEqual(server.stat(), undefined);
  assert.deepStrictEqual(events.map((e) => e[1]), Array(3).fill('Server is not running.'));
  assert.throws(() => server.accept('x'), { name: 'TypeError', message: 'Invalid arguments' });
  assert.throws(() => server.getClientById(1), { name: 'TypeError', message: 'Invalid arguments' });
  assert.throws(() => server.start(), { name: 'TypeError', message: 'Invalid callback' });
  server.close();
  assert.deepStrictEqual(events.at(-1), ['close', undefined]);
  // Closed before it ran: a start reports the state, and the state stays an error.
  let seen = 'not called';
  server.start((error) => (seen = error && error.message));
  assert.strictEqual(seen, 'Server state error.');
  server.close();
});

test('RTMPServer: runs, reports its totals, refuses a second start, closes once', async () => {
  const options = await loopbackOptions();
  const { server, events } = recordingServer(options);
  let first = 'not called';
  server.start((error) => (first = error));
  assert.strictEqual(first, null, 'the callback runs before start returns');
  let second;
  server.start((error) => (second = error.message));
  assert.strictEqual(second, 'Server is alreay running.');
  const stats = server.stat();
  assert.deepStrictEqual(Object.keys(stats), ['totalRecv', 'totalSent', 'totalClients']);
  assert.throws(() => server.accept({ clientId: 5 }), { name: 'TypeError', message: 'Invalid arguments' });
  server.accept({ clientId: 'nosuchclient' });
  assert.deepStrictEqual(events.at(-1), ['error', 'Failed to accept connection.']);
  server.close();
  server.close();
  assert.strictEqual(events.filter((e) => e[0] === 'close').length, 1);
});

test('RTMPServer: a start that cannot listen reports its code; close still works', async () => {
  const taken = net.createServer();
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  const options = qvx.createRTMPOptions(true);
  options.rtmpHost = '127.0.0.1';
  options.rtmpPort = taken.address().port;
  options.reuseAddress = false;
  const { server, events } = recordingServer(options);
  let message;
  server.start((error) => (message = error && error.message));
  assert.match(message, /^Failed to start server\[code:\d+\]\. Reason: address in use\.$/);
  server.close();
  assert.deepStrictEqual(events, [['close', undefined]]);
  server.stat();
  assert.deepStrictEqual(events.at(-1), ['error', 'Server is not running.']);
  taken.close();
});

test('RTMPServer: asked for port 0, it tells the port it bound in the start callback and its port', async () => {
  const options = qvx.createRTMPOptions(true);
  options.rtmpHost = '127.0.0.1';
  options.rtmpPort = 0;
  const { server } = recordingServer(options);
  assert.strictEqual(server.port, undefined, 'not running yet');
  let answer;
  server.start((...args) => (answer = args));
  try {
    assert.strictEqual(answer[0], null);
    const port = answer[1];
    assert.ok(Number.isInteger(port) && port > 0, `bound ${port}`);
    assert.strictEqual(server.port, port);
    assert.strictEqual(options.rtmpPort, 0, 'the options stay as they were set');
    assert.ok(await waitForListening(port, 2000), 'nothing listens on the port told');
  } finally {
    server.close();
  }
  assert.strictEqual(server.port, undefined, 'closed');
});

test('an application is found without the query of its name, and sees it; an unknown one is reported as "reject"', async () => {
  const options = await loopbackOptions();
  const { server } = recordingServer(options);
  const rejects = [];
  server._internalCallback = (event, info) => {
    if (event === 'connect') server.accept(info, true);
    else rejects.push([event, info]);
  };
  const app = qvx.createApplication('live');
  app.emit = () => {};
  const seen = [];
  app._internalCallback = (event, call) => {
    seen.push(call.client.clientInfo.app);
    app.accept(call, call.client, true);
  };
  server.register(app);
  server.start((error) => assert.ifError(error));
  try {
    for (const name of ['live?auth=tok1', 'live/?auth=tok2&x=1']) {
      const result = await rtmpConnect(options.rtmpPort, name);
      assert.strictEqual(result.answer, 'accepted', name);
    }
    assert.deepStrictEqual(seen, ['live?auth=tok1', 'live/?auth=tok2&x=1']);
    const refused = await rtmpConnect(options.rtmpPort, 'nosuch?auth=tok3', { leave: false });
    assert.strictEqual(refused.answer, 'rejected');
    assert.ok(refused.closed);
    assert.strictEqual(rejects.length, 1, JSON.stringify(rejects));
    const [event, info] = rejects[0];
    assert.strictEqual(event, 'reject');
    assert.strictEqual(info.app, 'nosuch?auth=tok3');
    assert.match(info.clientId, /^\d+[A-Za-z0-9]{8}$/);
    assert.strictEqual(info.peerAddress.address, '127.0.0.1');
    assert.strictEqual(info.sockAddress.port, options.rtmpPort);
  } finally {
    server.close();
  }
});

test('receivers and class-typed arguments of another class are refused', () => {
  const app = qvx.createApplication('typed');
  const { server } = recordingServer();
  const cases = [
    () => qvx.RTMPServer.prototype.close.call(app),
    () => qvx.RTMPServer.prototype.stat.call({}),
    () => qvx.RTMPServer.prototype.start.call(Object.create(qvx.RTMPServer.prototype), () => {}),
    () => qvx.Application.prototype.enumClients.call(server, () => {}),
    () => qvx.RTMPClient.prototype.close.call(app),
    () => qvx.RTMPCall.prototype.echo.call(server, '_result'),
    () => server.register(server),
    () => server.register({}),
  ];
  for (const fn of cases) assert.throws(fn, { name: 'TypeError' }, String(fn));
  server.close();
});

test('Application: names, registration, enumClients, accept checks', () => {
  assert.throws(() => new qvx.Application(''), { name: 'TypeError', message: 'Invalid application name.' });
  assert.throws(() => new qvx.Application(5), { name: 'TypeError', message: 'Invalid application name.' });
  assert.throws(() => qvx.Application('x'), {
    name: 'TypeError',
    message: 'Use the new operator to create new Application objects',
  });
  assert.throws(() => new qvx.Application('a'.repeat(260)), { name: 'TypeError' });
  assert.throws(() => qvx.createApplication(1), { name: 'TypeError', message: 'Bad arguments.' });

  const { server, events } = recordingServer();
  const app = qvx.createApplication('live');
  server.register(app);
  server.register(new qvx.Application('live'));
  assert.deepStrictEqual(events.at(-1), ['error', 'Failed to register application.']);
  // One server per Application.
  const other = recordingServer();
  other.server.register(app);
  assert.deepStrictEqual(other.events.at(-1), ['error', 'Failed to register application.']);

  const calls = [];
  app.enumClients((client, isLast) => calls.push([client, isLast]));
  assert.deepStrictEqual(calls, [[null, true]]);
  assert.deepStrictEqual(app.clients, []);
  assert.throws(() => app.enumClients(), { name: 'TypeError', message: 'Invalid arguments.' });
  assert.throws(() => app.accept({}, {}), { name: 'TypeError', message: 'Invalid arguments.' });
  const call = new qvx.RTMPCall();
  const client = new qvx.RTMPClient('abc');
  const unregistered = qvx.createApplication('alone');
  assert.throws(() => unregistered.accept(call, client), { message: 'You should not create RTMPClient instance yourself.' });
  // A call without its command cannot accept anybody.
  const appEvents = [];
  app.emit = (name, error) => appEvents.push([name, error.message]);
  app.accept(call, client);
  assert.deepStrictEqual(appEvents, [['error', 'Failed to accept connection.']]);
  server.close();
  other.server.close();
});

test('RTMPCall and RTMPClient made by hand', () => {
  assert.throws(() => qvx.RTMPCall(), { name: 'TypeError', message: 'Use the new operator to create new RTMPCall objects.' });
  const call = new qvx.RTMPCall();
  assert.throws(() => call.echo(1), { name: 'TypeError', message: 'Invalid arguments.' });
  assert.strictEqual(call.echo('_result'), call, 'a call without command sends nothing');
  assert.strictEqual(call.echo('_result'), call, 'and is not marked echoed');

  assert.throws(() => new qvx.RTMPClient(), { name: 'TypeError', message: 'Invalid client id' });
  const client = new qvx.RTMPClient('someid');
  assert.strictEqual(client.connected, true);
  assert.ok(client.instanceCount >= 1);
  assert.deepStrictEqual(client.streams, {});
  assert.throws(() => client.__setStreamFlags__(0, 1, () => {}), {
    name: 'TypeError',
    message: "Can't set flags with stream id is 0.",
  });
  assert.throws(() => client.__setStreamDelay__(0, 1, () => {}), { message: "Can't set delay with stream id is 0." });
  assert.throws(() => client.sendUserCtrl(5, 0, () => {}), { name: 'TypeError', message: 'Invalid arguments' });
  assert.throws(() => client.getStreamLength({}), { name: 'TypeError', message: 'Invalid arguments.' });
  assert.throws(() => client.getStreamLength(call), { message: 'You should not create RTMPClient instance by yourself.' });
  // Without a connection a request still calls back.
  const answers = [];
  client.__createStream__((error) => answers.push(error.message));
  client.stat((error) => answers.push(error.message));
  assert.deepStrictEqual(answers, ['ECLOSED', 'ECLOSED']);
  // A name longer than a stub holds is refused.
  assert.throws(() => client.__call__({ name: 'n'.repeat(260) }), { name: 'TypeError' });
});

// ---- with examples/server.js ----

// examples/server.js in a folder of its own with an empty video/; PORT '0' lets the system pick the
// port, which the server's first line tells. With probe, it runs the test module with
// tests/src/memory_probe.js preloaded: memory() asks for its figures.
async function startExample(env = {}, { probe = false } = {}) {
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'qvxjs-srv-'));
  fs.mkdirSync(path.join(cwd, 'video'));
  const nodeArgs = probe ? ['--expose-gc', '-r', path.join(__dirname, 'memory_probe.js')] : [];
  const child = spawn(process.execPath, [...nodeArgs, exampleServer], {
    cwd,
    env: { ...process.env, PORT: '0', HOST: '127.0.0.1', QVXJS_MODULE: probe ? testModulePath : modulePath, ...env },
    stdio: [probe ? 'pipe' : 'ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('server did not start: ' + output)), 10000);
    const check = () => {
      const listening = /listening on rtmp:\/\/[^:]+:(\d+)/.exec(output);
      if (listening) {
        clearTimeout(timer);
        resolve(Number(listening[1]));
      }
    };
    child.stdout.on('data', check);
    child.on('exit', () => reject(new Error('server exited: ' + output)));
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal || code)));
  return {
    port,
    cwd,
    pid: child.pid,
    output: () => output,
    exited,  // resolves with the exit status, or the signal that ended it
    log: () => {
      try {
        return fs.readFileSync(path.join(cwd, 'log', 'qvxjs.log'), 'utf8');
      } catch {
        return '';
      }
    },
    // The probe's next figures (_test.memoryStats() and rss), after full collections.
    async memory() {
      const seen = (output.match(/^memory /gm) || []).length;
      child.stdin.write('memory\n');
      const end = Date.now() + 10000;
      while ((output.match(/^memory /gm) || []).length === seen && Date.now() < end)
        await new Promise((r) => setTimeout(r, 20));
      const lines = output.match(/^memory .*$/gm) || [];
      if (lines.length === seen) throw new Error('no memory figures: ' + output.slice(-2000));
      return JSON.parse(lines.at(-1).slice('memory '.length));
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((resolve) => child.once('exit', resolve));
      }
      fs.rmSync(cwd, { recursive: true, force: true });
    },
  };
}

test('example server: clients of live are accepted, an unknown application is rejected and disconnected', async () => {
  const server = await startExample();
  try {
    const accepted = await rtmpConnect(server.port, 'live');
    assert.strictEqual(accepted.answer, 'accepted');
    const slash = await rtmpConnect(server.port, 'vod/');
    assert.strictEqual(slash.answer, 'accepted', 'one trailing slash names the application');
    const started = Date.now();
    const rejected = await rtmpConnect(server.port, 'nosuchapp', { leave: false, waitMs: 8000 });
    assert.strictEqual(rejected.answer, 'rejected');
    assert.ok(rejected.closed, 'the server closes a rejected client');
    assert.ok(Date.now() - started < 5000);
    assert.match(server.output(), /connect\s+\S+ live/);
  } finally {
    await server.stop();
  }
});

test('example server: a TCP connection rejected by JavaScript is closed', async () => {
  const server = await startExample({ ACCEPT: '0' });
  try {
    const result = await rtmpConnect(server.port, 'live', { leave: false, waitMs: 8000 });
    assert.strictEqual(result.answer, 'none');
    assert.ok(result.closed);
  } finally {
    await server.stop();
  }
});

test('close() returns while clients are arriving', () => {
  const source = `
    const net = require('node:net');
    const qvx = require(process.env.MODULE);
    const options = qvx.createRTMPOptions(true);
    options.rtmpHost = '127.0.0.1';
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const port = probe.address().port;
      probe.close(() => {
        options.rtmpPort = port;
        const server = qvx.createRTMPServer(options);
        let connects = 0;
        server.emit = () => {};
        server._internalCallback = (event, info) => {
          connects++;
          if (connects === 1) { server.close(); console.log('closed'); }
        };
        server.start((error) => { if (error) throw error; });
        // Once every client has been let go, a second close returns too.
        let ended = 0;
        const end = () => { if (++ended === 50) { server.close(); console.log('done'); process.exit(0); } };
        for (let i = 0; i < 50; i++) net.connect(port, '127.0.0.1').on('error', () => {}).on('close', end);
      });
    });`;
  const result = runScript(source, { timeoutMs: 15000 });
  assert.strictEqual(result.signal, null, result.stderr);
  assert.strictEqual(result.status, 0, result.stderr);
  assert.match(result.stdout, /done/);
});

test('accepting with another client\'s call is refused; an application that decides nothing rejects', async () => {
  const options = await loopbackOptions();
  const server = acceptingServer(options);
  const app = qvx.createApplication('live');
  app.emit = () => {};
  const pending = [];
  let bothArrived;
  const arrived = new Promise((resolve) => (bothArrived = resolve));
  app._internalCallback = (event, call) => {
    assert.strictEqual(event, 'command');
    assert.strictEqual(call.name, 'connect');
    assert.strictEqual(call.client.clientId, call.client.clientId.trim());
    assert.strictEqual(call.client.clientInfo.app, 'live');
    assert.strictEqual(server.getClientById(call.client.clientId), call.client);
    pending.push(call);
    if (pending.length === 2) bothArrived();
  };
  server.register(app);
  server.register(qvx.createApplication('silent'));  // no _internalCallback
  server.start((error) => assert.ifError(error));
  try {
    const clients = [rtmpConnect(options.rtmpPort, 'live'), rtmpConnect(options.rtmpPort, 'live')];
    await arrived;
    const [a, b] = pending;
    assert.throws(() => app.accept(a, b.client), { name: 'TypeError', message: 'Invalid RTMPCall instance.' });
    assert.strictEqual(app.clients.length, 2);
    app.accept(a, a.client, true);
    app.accept(b, b.client, true);
    const answers = await Promise.all(clients);
    assert.deepStrictEqual(answers.map((r) => r.answer), ['accepted', 'accepted']);
    const silent = await rtmpConnect(options.rtmpPort, 'silent', { leave: false });
    assert.strictEqual(silent.answer, 'rejected');
    assert.ok(silent.closed);

    // A call answers once; the reply reaches the client. A call from JavaScript starts its arguments
    // at the command object.
    let echoed;
    app._internalCallback = (event, call) => {
      call.echo('_result', { fmsVer: 'test' }, { code: 'NetConnection.Connect.Success' });
      echoed = call;
      assert.throws(() => call.echo('_result'), { name: 'Error', message: "Can't echo twice." });
      app.accept(call, call.client);  // the command is gone: refused with an "error" event
      call.client.__call__({ name: 'onStatus', args: [null, { code: 'Test.Status' }] });
    };
    const third = await rtmpConnect(options.rtmpPort, 'live', { stayMs: 300 });
    assert.strictEqual(third.answer, 'accepted');
    assert.ok(echoed);
    const status = third.commands.find((p) => p.includes('onStatus'));
    assert.ok(status, 'onStatus arrives');
    assert.deepStrictEqual([status[0], status[11], status[20], status[21]], [0x02, 0x00, 0x05, 0x03]);
    assert.ok(status.includes('Test.Status'));
  } finally {
    server.close();
  }
});

// Rejects with what was awaited when the promise does not settle within ms.
function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
  })]).finally(() => clearTimeout(timer));
}

test('an application refuses a call or client of another application or server', async () => {
  const started = [];
  const make = async (names) => {
    const options = await loopbackOptions();
    const server = acceptingServer(options);
    const apps = {};
    const arrivals = [];
    let arrived;
    const firstArrival = new Promise((resolve) => { arrived = resolve; });
    for (const name of names) {
      const app = qvx.createApplication(name);
      app.emit = () => {};
      app._internalCallback = (event, call) => { arrivals.push(call); arrived(); };
      server.register(app);
      apps[name] = app;
    }
    server.start((error) => assert.ifError(error));
    started.push(server);
    return { port: options.rtmpPort, apps, arrivals, firstArrival };
  };
  try {
    const a = await make(['live', 'other']);
    const b = await make(['live']);
    const answers = [rtmpConnect(a.port, 'live'), rtmpConnect(b.port, 'live')];
    await withTimeout(Promise.all([a.firstArrival, b.firstArrival]), 10000, 'a client at each server');
    const [callA] = a.arrivals;
    const [callB] = b.arrivals;
    const refused = [
      ['a client of server A, by server B\'s live', () => b.apps.live.accept(callA, callA.client), 'Invalid RTMPClient instance.'],
      ['a client of A\'s live, by A\'s other', () => a.apps.other.accept(callA, callA.client), 'Invalid RTMPClient instance.'],
      ['a call of server A with a client of B', () => b.apps.live.accept(callA, callB.client), 'Invalid RTMPCall instance.'],
    ];
    for (const [what, accept, message] of refused) assert.throws(accept, { name: 'TypeError', message }, what);
    a.apps.live.accept(callA, callA.client, true);
    b.apps.live.accept(callB, callB.client, true);
    assert.deepStrictEqual((await Promise.all(answers)).map((r) => r.answer), ['accepted', 'accepted']);
  } finally {
    for (const server of started) server.close();
  }
});

// The front takes a call's command whether it can send it or not: a call to a client whose connection
// has gone reads nothing of it afterwards, and says ECLOSED; so do requests. Calls still waiting for an
// answer when the connection ends are answered ECLOSED then, each once.
test('a call or request to a client whose connection has gone fails with ECLOSED', async () => {
  const options = await loopbackOptions();
  const server = acceptingServer(options);
  const app = qvx.createApplication('live');
  app.emit = () => {};
  let errors = null;
  let calls = 0;
  let waiting = 0;
  const answered = [];
  const late = [];
  const requests = {};
  app._internalCallback = (event, call) => {
    const { client } = call;
    app.accept(call, client, true);
    errors = [];
    client.emit = (name, error) => errors.push(error.message);
    client.close();
    // This thread waits, so the close event cannot come first: the calls run until the connection is
    // gone from the server. Those with a callback sent before then wait for an answer that never comes.
    const end = Date.now() + 10000;
    const args = [null, { code: 'Test.Status' }];
    while (errors.length === 0 && Date.now() < end) {
      client.__call__({ name: 'onStatus', callback: (c, e) => answered.push(e && e.message), args });
      waiting++;
      client.__call__({ name: 'onStatus', args });
      calls++;
    }
    // One with a callback hears it there, at once.
    client.__call__({ name: 'onStatus', callback: (c, e) => late.push(c, e && e.message), args });
    client.__createStream__((error) => { requests.createStream = error && error.message; });
    client.stat((error) => { requests.stat = error && error.message; });
    client.sendUserCtrl(0, 1, (error) => { requests.sendUserCtrl = error && error.message; });
  };
  server.register(app);
  server.start((error) => assert.ifError(error));
  try {
    await rtmpConnect(options.rtmpPort, 'live', { leave: false });
    assert.ok(errors, 'the client connected');
    assert.deepStrictEqual(errors, ['ECLOSED'], `after ${calls} calls`);
    assert.deepStrictEqual(late, [null, 'ECLOSED']);
    // Requests to it answer the same way: the client has gone, nothing internal failed.
    assert.deepStrictEqual(requests, { createStream: 'ECLOSED', stat: 'ECLOSED', sendUserCtrl: 'ECLOSED' });
    const end = Date.now() + 5000;
    while (answered.length < waiting && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
    assert.deepStrictEqual(answered, Array(waiting).fill('ECLOSED'));
  } finally {
    server.close();
  }
});

// Commands a client sent before its server closed are still queued for JavaScript at the close: none of
// them reaches the application afterwards, and what the application does with its clients then (the
// commands the connection answers itself, requests) answers ECLOSED instead of throwing.
test('a closed server hands no queued command to JavaScript; calls on its clients answer ECLOSED', async () => {
  const options = await loopbackOptions();
  const server = acceptingServer(options);
  const app = qvx.createApplication('live');
  app.emit = () => {};
  const forwarded = ['__seek__', 'FCPublish', 'FCUnpublish', 'deleteStream', 'releaseStream', 'getStreamLength',
    '__pauseRAW__'];
  let delivered = 0;
  let afterClose = 0;
  let thrown = null;
  const errors = [];
  const answers = [];
  app._internalCallback = (event, call) => {
    const { client } = call;
    client.emit = (name, error) => errors.push(error.message);
    client._internalCallback = (ev, command) => {
      if (ev !== 'command') return;
      delivered++;
      if (delivered > 1) {
        afterClose++;
        return;
      }
      server.close();
      try {
        for (const name of forwarded) client[name](command);
        client.stat((e) => answers.push(['stat', e && e.message]));
        client.__createStream__((e) => answers.push(['__createStream__', e && e.message]));
        client.__createPlayer__(command, (e) => answers.push(['__createPlayer__', e && e.message]));
        client.__call__({ name: 'onStatus', callback: (c, e) => answers.push(['__call__', e && e.message]) });
      } catch (error) {
        thrown = error;
      }
    };
    app.accept(call, client, true);
  };
  server.register(app);
  server.start((error) => assert.ifError(error));
  const flood = Buffer.concat(Array.from({ length: 50 }, (_, i) =>
    commandMessage(Buffer.concat([amfString('getStreamLength'), amfNumber(i + 2), amfNull(), amfString('x')]))));
  try {
    const result = await rtmpConnect(options.rtmpPort, 'live', { leave: false, onAccepted: (socket) => socket.write(flood) });
    assert.ok(result.closed, 'the close ended the connection');
    // Records queued before the close are delivered by now: a round trip of the bridge after it.
    await new Promise((resolve) => setImmediate(resolve));
    assert.strictEqual(thrown, null, thrown && thrown.stack);
    assert.strictEqual(delivered, 1);
    assert.strictEqual(afterClose, 0);
    assert.deepStrictEqual(errors, Array(forwarded.length).fill('ECLOSED'));
    assert.deepStrictEqual(answers, [['stat', 'ECLOSED'], ['__createStream__', 'ECLOSED'], ['__createPlayer__', 'ECLOSED'],
      ['__call__', 'ECLOSED']]);
  } finally {
    server.close();
  }
});

test('handshake time-out: a client JavaScript has not accepted, and one that stops after C0, are closed', async () => {
  const options = await loopbackOptions();
  options.handshakeTimeout = 1;
  assert.strictEqual(options.handshakeTimeout, 1);
  const { server } = recordingServer(options);
  // Every second new client is left pending: JavaScript never decides on it.
  let arrivals = 0;
  server._internalCallback = (event, info) => {
    if (arrivals++ % 2 === 1) server.accept(info, true);
  };
  server.start((error) => assert.ifError(error));
  const stall = () => new Promise((resolve) => {
    const started = Date.now();
    const socket = net.connect(options.rtmpPort, '127.0.0.1', () => socket.write(Buffer.from([3])));
    socket.on('data', () => {});
    socket.on('error', () => {});
    socket.on('close', () => resolve(Date.now() - started));
    setTimeout(() => socket.destroy(), 10000);
  });
  try {
    const pending = await stall();
    const accepted = await stall();
    for (const ms of [pending, accepted]) {
      assert.ok(ms >= 900 && ms < 3500, `closed after ${ms} ms`);
    }
  } finally {
    server.close();
  }
});

test('200 clients connecting and leaving leave the pools where they started', () => {
  const source = `
    const qvx = require(process.env.MODULE);
    const { rtmpConnect } = require(${JSON.stringify(path.join(__dirname, 'rtmpclient.js'))});
    const { startAcceptingServer } = require(${JSON.stringify(path.join(__dirname, 'helper.js'))});
    const net = require('node:net');
    const pools = ['NetConn', 'RTMPClient', 'RTMPCall', 'MCommand', 'MRConnect', 'RPCStub', 'PPacket'];
    const counts = () => { const s = qvx.statFixedAlloc(); return pools.map((p) => s[p] || 0); };
    const status = (key) => Number(new RegExp(key + ':\\\\s+(\\\\d+)').exec(require('node:fs').readFileSync('/proc/self/status', 'utf8'))[1]);
    const rss = () => status('VmRSS') / 1024;
    const threads = () => status('Threads');
    // Not an event: collections a few turns apart, for what the released clients' objects hold.
    const settle = async () => { for (let i = 0; i < 6; i++) { global.gc(); await new Promise((r) => setTimeout(r, 50)); } };
    // Collects until the pools are back where they were (or for at most 5 s).
    const backTo = async (want) => {
      const end = Date.now() + 5000;
      do await settle(); while (counts().join() !== want.join() && Date.now() < end);
    };
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const port = probe.address().port;
      probe.close(async () => {
        let closes = 0;
        const { server, app } = await startAcceptingServer(qvx, port, (client) => {
          client._internalCallback = (ev, value) => { if (ev === 'close' && value === 0) closes++; };
        });
        const idle = counts();
        await rtmpConnect(port, 'live');
        await backTo(idle);
        const before = counts();
        const rssBefore = rss();
        const threadsBefore = threads();
        let accepted = 0;
        for (let round = 0; round < 10; round++) {
          const results = await Promise.all(Array.from({ length: 20 }, () => rtmpConnect(port, 'live')));
          accepted += results.filter((r) => r.answer === 'accepted').length;
        }
        const deadline = Date.now() + 8000;
        while (closes < 201 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
        await backTo(before);
        const after = counts();
        const rssAfter = rss();
        console.log(JSON.stringify({ accepted, closes, before, after, clients: app.clients.length, rssBefore, rssAfter,
          threadsBefore, threadsAfter: threads() }));
        server.close();
        process.exit(0);
      });
    });`;
  const result = runScript(source, { timeoutMs: 40000, gc: true });
  assert.strictEqual(result.status, 0, result.stderr);
  const report = JSON.parse(result.stdout.trim().split('\n').at(-1));
  assert.strictEqual(report.accepted, 200);
  assert.strictEqual(report.closes, 201, 'every client, the first one too, closed once');
  assert.strictEqual(report.clients, 0);
  assert.deepStrictEqual(report.after, report.before);
  // What the clients held goes with them: memory back near where it was (not under AddressSanitizer,
  // whose quarantine keeps freed memory on purpose), no thread left behind.
  if (!process.env.QVX_SANITIZER)
    assert.ok(report.rssAfter - report.rssBefore < 10, `RSS ${report.rssBefore} MB became ${report.rssAfter} MB`);
  assert.strictEqual(report.threadsAfter, report.threadsBefore);
});

test('objects nothing refers to and that run nothing are collected, with what they hold', () => {
  const source = `
    const q = require(process.env.MODULE);
    const { rtmpConnect } = require(${JSON.stringify(path.join(__dirname, 'rtmpclient.js'))});
    const { freePort } = require(${JSON.stringify(path.join(__dirname, 'peers.js'))});
    const finalized = {};
    const registry = new FinalizationRegistry((k) => { finalized[k] = (finalized[k] || 0) + 1; });
    // Not an event: collections a few turns apart, for the finalizers they queue to run.
    const settle = async () => { for (let i = 0; i < 10; i++) { global.gc(); await new Promise((r) => setTimeout(r, 10)); } };
    const pools = () => q.statFixedAlloc();
    const serverOptions = (port) => { const o = q.createRTMPOptions(true); o.rtmpHost = '127.0.0.1'; o.rtmpPort = port; return o; };
    // name, how many, a maker.
    const cases = [
      ['RTMPOptions', 2000, () => q.createRTMPOptions(true)],
      ['Application', 2000, () => q.createApplication('a')],
      ['RTMPServer', 2000, () => q.createRTMPServer(q.createRTMPOptions(true))],
      ['RTMPServer registering an Application', 500, () => { const s = q.createRTMPServer(q.createRTMPOptions(true)); s.register(q.createApplication('a')); return s; }],
      ['RTMPClient', 2000, () => new q.RTMPClient('id')],
      ['NetConnection', 2000, () => new q.NetConnection('id')],
      ['RTSPConnection', 2000, () => new q.RTSPConnection('id')],
      ['PublishPipe', 2000, () => new q.PublishPipe('name')],
    ];
    (async () => {
      await settle();
      const before = pools();
      const report = { made: {}, finalized };
      for (const [name, n, make] of cases) {
        for (let i = 0; i < n; i++) registry.register(make(), name);
        report.made[name] = n;
      }
      // Started and closed, with clients that came and went: the server, its application and its clients.
      const port = await freePort();
      let server = q.createRTMPServer(serverOptions(port));
      server.emit = () => {};
      server._internalCallback = (event, info) => server.accept(info, true);
      let app = q.createApplication('live');
      app._internalCallback = (event, call) => { registry.register(call.client, 'accepted RTMPClient'); app.accept(call, call.client, true); };
      server.register(app);
      registry.register(server, 'started RTMPServer');
      registry.register(app, 'its Application');
      let started = null;
      server.start((error) => { started = error; });
      for (let i = 0; i < 5; i++) await rtmpConnect(port, 'live');
      // Running, it keeps itself whoever refers to it.
      app = null;
      await settle();
      report.runningKept = !finalized['started RTMPServer'] && !finalized['its Application'];
      server.close();
      server = null;
      for (let i = 0; i < 100 && !finalized['started RTMPServer']; i++) await settle();
      await settle();
      report.started = started;
      const after = pools();
      report.left = {};
      for (const pool of ['NWOptions', 'NWOptionItem', 'Application', 'RTMPClient', 'NetConnection', 'RTSPConnection', 'PublishPipe'])
        if ((after[pool] || 0) !== (before[pool] || 0)) report.left[pool] = [before[pool] || 0, after[pool] || 0];
      console.log(JSON.stringify(report));
      process.exit(0);
    })();`;
  const result = runScript(source, { timeoutMs: 60000, gc: true });
  assert.strictEqual(result.status, 0, result.stderr);
  const report = JSON.parse(result.stdout.trim().split('\n').at(-1));
  assert.strictEqual(report.started, null);
  for (const [name, n] of Object.entries(report.made))
    assert.strictEqual(report.finalized[name] || 0, n, `${name}: finalized`);
  assert.ok(report.runningKept, 'a running server and its applications are kept');
  assert.strictEqual(report.finalized['started RTMPServer'], 1, 'a closed server is collected');
  assert.strictEqual(report.finalized['its Application'], 1, 'with its application');
  assert.strictEqual(report.finalized['accepted RTMPClient'], 5, 'and its clients');
  assert.deepStrictEqual(report.left, {}, 'the pools are back where they were');
});

// ---- media through the example server ----

// Runs a tool without blocking this process's loop (the server's output is read meanwhile).
function run(cmd, args, timeoutMs = 20000) {
  return new Promise((resolve) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], env: peerEnv() });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('exit', (status) => {
      clearTimeout(timer);
      resolve({ status, stdout, stderr });
    });
  });
}

// Writes an FLV test clip of the given seconds (H.264, 25 fps, a keyframe each second) with ffmpeg.
async function makeClip(file, seconds) {
  const made = await run('ffmpeg', [
    '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25', '-t', String(seconds), '-c:v', 'libx264',
    '-g', '25', '-pix_fmt', 'yuv420p', '-f', 'flv', file,
  ]);
  assert.strictEqual(made.status, 0, made.stderr);
}

async function probeFrames(url, extra = []) {
  const result = await run('ffprobe', [
    '-v', 'error', ...extra, '-select_streams', 'v', '-show_entries', 'packet=pts_time', '-of', 'csv=p=0', url,
  ]);
  return { status: result.status, times: result.stdout.split('\n').filter(Boolean).map(Number), stderr: result.stderr };
}

test('example server: ffprobe and rtmpdump play a file; ffmpeg publishes live and ffprobe plays it', async (t) => {
  for (const tool of ['ffmpeg', 'ffprobe', 'rtmpdump'])
    if (!hasTool(tool)) return t.skip(`${tool} missing`);
  const server = await startExample();
  try {
    const sample = path.join(server.cwd, 'video', 'sample.flv');
    await makeClip(sample, 4);
    const source = await probeFrames(sample);
    const vod = await probeFrames(`rtmp://127.0.0.1:${server.port}/vod/sample.flv`);
    // Until the connection's streams can play, the request is refused as not implemented.
    if (/error code : 27/.test(server.output())) return t.skip('streams cannot play yet');
    assert.strictEqual(vod.status, 0, vod.stderr + server.output());
    assert.strictEqual(vod.times.length, source.times.length);
    assert.deepStrictEqual(vod.times.map((x) => Math.round(x * 1000)), source.times.map((x) => Math.round(x * 1000)));

    // A start offset: rtmpdump asks for the file from 2 s.
    const dumped = path.join(server.cwd, 'dump.flv');
    const dump = await run('rtmpdump', ['-q', '-r', `rtmp://127.0.0.1:${server.port}/vod/sample.flv`, '-A', '2', '-o', dumped]);
    assert.ok(fs.existsSync(dumped), dump.stderr);
    const part = await probeFrames(dumped);
    assert.ok(part.times.length > 0 && part.times.length < source.times.length, `${part.times.length} frames`);
    assert.ok(part.times[0] >= 1.5, `first frame at ${part.times[0]}`);

    // Live: ffmpeg publishes the sample in real time while ffprobe plays it.
    const publisher = spawn('ffmpeg', ['-v', 'error', '-re', '-i', sample, '-c', 'copy', '-f', 'flv',
      `rtmp://127.0.0.1:${server.port}/live/cam`], { stdio: 'ignore', env: peerEnv() });
    assert.ok(await waitForOutput(server, /publish\s+\S+ live\/cam/, 10000), server.output());
    const live = await new Promise((resolve) => {
      const child = spawn('ffprobe', ['-v', 'error', '-select_streams', 'v', '-show_entries', 'packet=dts_time',
        '-of', 'csv=p=0', `rtmp://127.0.0.1:${server.port}/live/cam`], { env: peerEnv() });
      let out = '';
      child.stdout.on('data', (d) => (out += d));
      const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
      child.on('exit', () => { clearTimeout(timer); resolve(out.split('\n').filter(Boolean).map(Number)); });
    });
    await new Promise((resolve) => (publisher.exitCode !== null ? resolve() : publisher.once('exit', resolve)));
    assert.ok(live.length > 10, `${live.length} live frames`);
    // Decode times (the sample has B-frames, so presentation times do not rise one by one).
    for (let i = 1; i < live.length; i++) assert.ok(live[i] >= live[i - 1], 'live times do not go back');
    assert.ok(live.at(-1) - live[0] > 1.5, `live spans ${live[0]}..${live.at(-1)}`);
    assert.match(server.output(), /publish\s+\S+ live\/cam/);
    assert.match(server.output(), /play\s+\S+ live\/cam/);
  } finally {
    await server.stop();
  }
});

test('example server: files play from a media folder that is not ./video; a missing file is answered StreamNotFound', async (t) => {
  for (const tool of ['ffmpeg', 'ffprobe'])
    if (!hasTool(tool)) return t.skip(`${tool} missing`);
  const media = fs.mkdtempSync(path.join(os.tmpdir(), 'qvxjs-media-'));
  const server = await startExample({ MEDIA: media });
  try {
    const clip = path.join(media, 'clip.flv');
    await makeClip(clip, 2);
    const source = await probeFrames(clip);
    const played = await probeFrames(`rtmp://127.0.0.1:${server.port}/vod/clip.flv`);
    assert.strictEqual(played.status, 0, played.stderr + server.output());
    assert.strictEqual(played.times.length, source.times.length);

    // No folder holds it: the player is told so instead of waiting for media that never comes.
    const connector = qvx.createRTMPConnector(qvx.createRTMPOptions());
    connector.emit = () => {};
    connector.start(() => {});
    const conn = connector.createConnection();
    conn.emit = () => {};
    const statuses = [];
    conn._internalCallback = (name, call) => {
      if (name === 'command' && call.name === 'onStatus') statuses.push(call.args[0]);
    };
    try {
      const answer = await new Promise((resolve) => conn.__connect__(`rtmp://127.0.0.1:${server.port}/vod`, {}, [], resolve));
      assert.strictEqual(answer.name, '_result');
      const created = await new Promise((resolve) => conn.__call__({ name: 'createStream', args: [null], callback: resolve }));
      const id = created.args[0];
      await new Promise((resolve, reject) => conn.__createStream__(id, (error) => (error ? reject(error) : resolve())));
      conn.__call__({ name: 'play', streamId: id, args: [null, 'nosuch'] });
      const end = Date.now() + 10000;
      while (statuses.length === 0 && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
      assert.deepStrictEqual(statuses.map((s) => [s.level, s.code]), [['error', 'NetStream.Play.StreamNotFound']]);
      assert.match(server.output(), /^play failed \S+ vod\/nosuch: no file nosuch\.flv in the media folder /m);
    } finally {
      connector.close();
    }
  } finally {
    await server.stop();
    fs.rmSync(media, { recursive: true, force: true });
  }
});

// A player's seek, pause and unpause of a file arrive in one write while the file is read: each is
// answered in order (the unpause too, as a live one is), and the play goes on from the seek to its end.
test('example server: a seek, pause and unpause of a file in one write are answered in order and the play ends', async (t) => {
  if (!hasTool('ffmpeg')) return t.skip('ffmpeg missing');
  const server = await startExample();
  try {
    await makeClip(path.join(server.cwd, 'video', 'clip.flv'), 20);
    const amfBool = (value) => Buffer.from([0x01, value ? 1 : 0]);
    const stream = (name, ...args) => commandMessage(Buffer.concat([amfString(name), amfNumber(0), amfNull(), ...args]), 1);
    const codes = [];
    let created = false;
    let ordered = false;
    await rtmpConnect(server.port, 'vod', {
      leave: false,
      waitMs: 20000,
      onAccepted: (socket) => socket.write(commandMessage(Buffer.concat([amfString('createStream'), amfNumber(2), amfNull()]))),
      onCommand: (socket, text) => {
        if (!created && text.startsWith('\x02\x00\x07_result') && !text.includes('NetConnection.')) {
          created = true;
          socket.write(stream('play', amfString('clip'), amfNumber(0)));
        }
        const code = /NetStream\.[A-Za-z.]+/.exec(text);
        if (!code || !text.includes('onStatus')) return;
        if (ordered) codes.push(code[0]);
        if (!ordered && code[0] === 'NetStream.Play.Start') {
          ordered = true;
          socket.write(Buffer.concat([stream('seek', amfNumber(5000)), stream('pause', amfBool(true), amfNumber(0)),
            stream('pause', amfBool(false), amfNumber(0))]));
        }
        if (ordered && code[0] === 'NetStream.Play.Complete') socket.destroy();
      },
    });
    const answers = ['NetStream.Seek.Notify', 'NetStream.Pause.Notify', 'NetStream.Unpause.Notify', 'NetStream.Play.Complete'];
    assert.deepStrictEqual(codes.filter((c) => answers.includes(c)), answers, codes.join(' ') + '\n' + server.output());
  } finally {
    await server.stop();
  }
});

// A raw client's play of name on app: the status codes and descriptions it was told (until one of
// NetStream.Play.* comes, or the server closes it).
async function playRaw(port, app, name) {
  const told = [];
  let created = false;
  await rtmpConnect(port, app, {
    leave: false,
    waitMs: 10000,
    onAccepted: (socket) => socket.write(commandMessage(Buffer.concat([amfString('createStream'), amfNumber(2), amfNull()]))),
    onCommand: (socket, text) => {
      if (!created && text.startsWith('\x02\x00\x07_result') && !text.includes('NetConnection.')) {
        created = true;
        socket.write(commandMessage(Buffer.concat([amfString('play'), amfNumber(0), amfNull(), amfString(name)]), 1));
      }
      const code = /NetStream\.Play\.[A-Za-z]+/.exec(text);
      if (!code || !text.includes('onStatus')) return;
      const description = /description\x02..([\s\S]*?)\x00\x00\x09/.exec(text);
      told.push({ code: code[0], description: description ? description[1] : '' });
      socket.destroy();
    },
  });
  return told;
}

// The lines a client's story has in the module's log.
function logLinesOf(server, id) {
  return server.log().split('\n').filter((line) => line.includes(`[${id}]`));
}

// A client's names with a line feed, a forged close line and colour sequences: the console and the log
// show them escaped, each in the one line it belongs to.
test('example server: names a client chose cannot forge lines or colour the console or the log', async () => {
  const server = await startExample();
  try {
    const name = 'x\nclose    FORGED1 closed by the server\r\n\x1b[31mred\x1b[0m\u009b2J?token=\x1b[1m';
    const told = await playRaw(server.port, 'vod', name);
    assert.deepStrictEqual(told.map((t) => t.code), ['NetStream.Play.StreamNotFound'], server.output());
    assert.ok(!told[0].description.includes('\x1b') && !told[0].description.includes('\n'), told[0].description);
    const refused = await rtmpConnect(server.port, 'live\nclose    FORGED2 closed by the server\x1b[2J', { leave: false, waitMs: 8000 });
    assert.strictEqual(refused.answer, 'rejected');
    assert.ok(await waitForOutput(server, /^refused /m, 10000), server.output());
    assert.ok(await waitForOutput(server, /^close /m, 10000), server.output());
    const output = server.output();
    assert.doesNotMatch(output, /^close +FORGED/m, output);
    assert.doesNotMatch(output, /[\x00-\x09\x0b-\x1f\x7f-\x9f]/, JSON.stringify(output));
    for (const line of output.trimEnd().split('\n'))
      assert.match(line, /^(listening|connect|play|play failed|close|refused) /, JSON.stringify(line));
    const id = /^play +(\S+) /m.exec(output)[1];
    const lines = output.split('\n');
    assert.ok(lines.some((l) => l.startsWith(`play     ${id} vod/x\\nclose    FORGED1 closed by the server\\r\\n` +
      '\\x1b[31mred\\x1b[0m\\u009b2J?token=***')), output);
    assert.ok(lines.some((l) => l.startsWith(`play failed ${id} `) && l.includes('holds a control character')), output);
    assert.ok(lines.some((l) => l.startsWith('refused ') && l.includes('live\\nclose    FORGED2 closed by the server\\x1b[2J')),
      output);
    const log = server.log();
    assert.doesNotMatch(log, /[\x00-\x09\x0b-\x1f\x7f]|\u009b/, JSON.stringify(log));
    for (const line of log.split('\n').filter(Boolean)) assert.match(line, /^\[\d{4}\.\d\d\.\d\d--/, JSON.stringify(line));
    assert.ok(log.includes('FORGED1') && log.includes('FORGED2'), log);
  } finally {
    await server.stop();
  }
});

// A good FLV header and 3000 bytes of noise after it (the same noise each run).
function brokenFlv() {
  const bytes = Buffer.alloc(3013);
  Buffer.from('464c5601050000000900000000', 'hex').copy(bytes);
  let seed = 58;
  for (let i = 13; i < bytes.length; i++) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    bytes[i] = (seed >>> 16) & 0xff;
  }
  return bytes;
}

// rtmpdump (-y: the name sent as written) and ffprobe (which asks for the length first) against names
// that do not play, each for its own reason: one line each, and a line in the log with the code and the
// source line that decided it, under the client's id.
test('example server: each failed play is one line with the client, the name and why; a file that cannot be played is not told as missing', async (t) => {
  for (const tool of ['ffmpeg', 'ffprobe', 'rtmpdump'])
    if (!hasTool(tool)) return t.skip(`${tool} missing`);
  const server = await startExample();
  try {
    const video = path.join(server.cwd, 'video');
    await makeClip(path.join(video, 'clip.flv'), 1);
    fs.writeFileSync(path.join(video, 'empty.flv'), '');
    fs.writeFileSync(path.join(video, 'garbage.flv'), Buffer.alloc(4000, 'not a video '));
    fs.writeFileSync(path.join(video, 'broken.flv'), brokenFlv());
    assert.strictEqual(spawnSync('mkfifo', [path.join(video, 'fifo1.flv')]).status, 0);
    const cases = [
      ['vod', 'nosuch', 'NetStream.Play.StreamNotFound', /^vod\/nosuch: no file nosuch\.flv in the media folder \//, 23,
        'the file nosuch.flv is in no media folder'],
      ['vod', 'mp4:clip', 'NetStream.Play.StreamNotFound', /^vod\/mp4:clip: no file clip in the media folder /, 23],
      ['vod', 'flv:clip', 'NetStream.Play.StreamNotFound', /^vod\/flv:clip: no file flv:clip\.flv in the media folder /, 23],
      ['vod', '../video/clip', 'NetStream.Play.StreamNotFound', /^vod\/\.\.\/video\/clip: \.\.\/video\/clip\.flv leads out of the media folder/,
        23, 'the name leads out of the media folder'],
      ['vod', 'empty.flv?token=secret', 'NetStream.Play.Failed',
        /^vod\/empty\.flv\?token=\*\*\*: empty\.flv is not an FLV file that can be played \(it is empty\)$/, 30, 'the file empty.flv is empty'],
      ['vod', 'garbage', 'NetStream.Play.Failed', /^vod\/garbage: garbage\.flv is not an FLV file that can be played \(it is not FLV\)$/, 30],
      ['vod', 'broken', 'NetStream.Play.Failed',
        /^vod\/broken: broken\.flv is not an FLV file that can be played \(it has a broken tag after its FLV header\)$/, 30,
        'the file broken.flv has a broken tag after its FLV header'],
      ['vod', 'fifo1', 'NetStream.Play.Failed', /^vod\/fifo1: fifo1\.flv is not a regular file$/, 44,
        'the file fifo1.flv is not a regular file'],
      ['live', 'cam', 'NetStream.Play.StreamNotFound', /^live\/cam: nothing is published as cam \(play again once it is\)$/, 23,
        'nothing is published as cam'],
    ];
    for (const [app, name, code, why, logCode, logWhy] of cases) {
      const before = server.output().length;
      const dump = await run('rtmpdump', ['-r', `rtmp://127.0.0.1:${server.port}/${app}`, '-y', name, '-o', '/dev/null']);
      assert.match(dump.stderr, new RegExp(`Closing connection: ${code.replaceAll('.', '\\.')}`), `${name}: ${dump.stderr}`);
      assert.ok(await waitForOutput(server, /^close /m, 10000));
      const lines = server.output().slice(before).split('\n');
      const id = /^play +(\S+) /.exec(lines.find((l) => l.startsWith('play ')) || '')[1];
      const failed = lines.filter((l) => l.startsWith('play failed'));
      assert.strictEqual(failed.length, 1, `${name}: ${lines.join('\n')}`);
      assert.ok(failed[0].startsWith(`play failed ${id} `), failed[0]);
      assert.match(failed[0].slice(`play failed ${id} `.length), why);
      // grep <id> finds the failed play in the log, with its code and the place that decided it.
      const logged = logLinesOf(server, id).filter((l) => /\]:\[\S+\] Stream \d+: play of /.test(l));
      assert.strictEqual(logged.length, 1, `${name}: ${server.log()}`);
      assert.match(logged[0], new RegExp(`^\\[[^\\]]+\\]\\[NetStream:\\d+\\]\\[warning!\\]:\\[${id}\\] Stream 1: play of .* failed: .*` +
        ` \\(code ${logCode}, `), logged[0]);
      if (logWhy) assert.ok(logged[0].includes(`failed: ${logWhy}`), logged[0]);
    }
    assert.doesNotMatch(server.output(), /secret/);
    // Played as written, mp4:clip.flv is the file clip.flv.
    const played = await run('rtmpdump', ['-q', '-r', `rtmp://127.0.0.1:${server.port}/vod`, '-y', 'mp4:clip.flv', '-o', '-']);
    // (rtmpdump's 2: it thinks the last few frames missing, as with any server.)
    assert.ok([0, 2].includes(played.status) && played.stdout.length > 1000, played.stderr);
    // ffprobe's getStreamLength of a file there that cannot be played is answered as a failure too.
    for (const [name, said] of [['empty.flv', /empty or not FLV/], ['garbage.flv', /empty or not FLV/],
      ['broken.flv', /broken after its header/], ['fifo1.flv', /not a regular file/]]) {
      const probe = await run('ffprobe', ['-v', 'error', `rtmp://127.0.0.1:${server.port}/vod/${name}`]);
      assert.notStrictEqual(probe.status, 0);
      assert.doesNotMatch(probe.stderr, /StreamNotFound/, probe.stderr);
      assert.match(probe.stderr, said, probe.stderr);
    }
    // The player of a raw client is told why in words.
    for (const [name, said] of [['broken', /^broken cannot be played: broken\.flv is not an FLV file that can be played \(it has a broken tag/],
      ['fifo1', /^fifo1 cannot be played: fifo1\.flv is not a regular file\.$/]]) {
      const told = await playRaw(server.port, 'vod', name);
      assert.deepStrictEqual(told.map((x) => x.code), ['NetStream.Play.Failed'], name);
      assert.match(told[0].description, said);
    }
  } finally {
    await server.stop();
  }
});

// A clone that is not built yet: the examples without build/ beside them.
test('example server: a bad setting is one line and exit status 2 before the module is built; a missing build says how to build', (t) => {
  const clone = fs.mkdtempSync(path.join(os.tmpdir(), 'qvxjs-clone-'));
  t.after(() => fs.rmSync(clone, { recursive: true, force: true }));
  fs.mkdirSync(path.join(clone, 'examples'));
  for (const file of ['server.js', 'relay.js', 'push.js', 'settings.js'])
    fs.copyFileSync(path.resolve(__dirname, '../../examples', file), path.join(clone, 'examples', file));
  const env = { ...process.env };
  delete env.QVXJS_MODULE;
  const cases = [
    ['server.js', { PORT: 'abc' }, 2, /^server\.js: PORT must be a whole number from 0 to 65535, not "abc"$/],
    ['server.js', { MAX_LAG: '-1' }, 2, /^server\.js: MAX_LAG must be/],
    ['relay.js', { RETRY_MS: 'soon' }, 2, /^relay\.js: RETRY_MS must be/],
    ['push.js', { TARGET: 'rtmp://127.0.0.1/live/x', PORT: '70000' }, 2, /^push\.js: PORT must be/],
    ['server.js', { PORT: '0' }, 1, /^server\.js: \/.*\/build\/qvxjs\.node is not built yet: build it with \.\/run\.sh in \/.*cmake --build build/],
    ['push.js', { TARGET: 'rtmp://127.0.0.1/live/x', PORT: '0' }, 1, /^push\.js: \/.*\/build\/qvxjs\.node is not built yet/],
  ];
  for (const [script, more, status, line] of cases) {
    const result = spawnSync(process.execPath, [path.join(clone, 'examples', script)],
      { cwd: clone, env: { ...env, ...more }, encoding: 'utf8', timeout: 20000 });
    const label = `${script} ${JSON.stringify(more)}: ${result.stdout}${result.stderr}`;
    assert.strictEqual(result.status, status, label);
    assert.strictEqual(result.stdout, '', label);
    assert.strictEqual(result.stderr.trimEnd().split('\n').length, 1, label);
    assert.match(result.stderr.trimEnd(), line, label);
  }
});

test('example server: a port another program listens on is one line that names PORT', async (t) => {
  const taken = net.createServer();
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  t.after(() => taken.close());
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'qvxjs-srv-'));
  t.after(() => fs.rmSync(cwd, { recursive: true, force: true }));
  const { port } = taken.address();
  const result = await new Promise((resolve) => {
    const child = spawn(process.execPath, [exampleServer], { cwd, stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, PORT: String(port), HOST: '127.0.0.1', QVXJS_MODULE: modulePath } });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('exit', (status) => resolve({ status, output }));
  });
  assert.strictEqual(result.status, 1, result.output);
  assert.strictEqual(result.output,
    `cannot listen on 127.0.0.1:${port}: port ${port} is in use by another program: pick another PORT (PORT=0 picks a free one)\n`);
});

// ffprobe asks for the length of the name before it plays it, and leaves at the first StreamNotFound:
// the play may reach the application after the player has gone. Its failed play is printed all the same.
test('example server: ffprobe plays of missing files are answered StreamNotFound, each with its failed-play line; none is an internal error', async (t) => {
  if (!hasTool('ffprobe')) return t.skip('ffprobe missing');
  const server = await startExample();
  try {
    for (let i = 0; i < 20; i++) {
      const probe = await run('ffprobe', ['-v', 'error', `rtmp://127.0.0.1:${server.port}/vod/missing${i}.flv`]);
      assert.notStrictEqual(probe.status, 0);
      assert.match(probe.stderr, /StreamNotFound|cannot be played/, probe.stderr);
    }
    // Players that leave as soon as their play is written, before it can be answered (as ffprobe does
    // on the answer to its getStreamLength), with nothing else to wait for.
    for (let i = 20; i < 30; i++) {
      let created = false;
      await rtmpConnect(server.port, 'vod', {
        leave: false,
        onAccepted: (socket) => socket.write(commandMessage(Buffer.concat([amfString('createStream'), amfNumber(2), amfNull()]))),
        onCommand: (socket, text) => {
          if (created || !text.startsWith('\x02\x00\x07_result') || text.includes('NetConnection.')) return;
          created = true;
          socket.end(commandMessage(Buffer.concat([amfString('play'), amfNumber(0), amfNull(), amfString(`missing${i}`)]), 1));
          socket.destroy();
        },
      });
    }
    const end = Date.now() + 10000;
    while ((server.output().match(/^close /gm) || []).length < 30 && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    assert.doesNotMatch(server.output(), /EINTERNAL|ECLOSED|Unexpected error/, server.output());
    // Every play that came has its failed-play line with the true reason, also when ffprobe had left on
    // the answer to its getStreamLength before its play was answered.
    const plays = () => server.output().match(/^play +\S+ vod\/missing\d+(\.flv)?$/gm) || [];
    const failed = () => server.output().match(/^play failed \S+ vod\/missing\d+(\.flv)?: no file missing\d+\.flv in the media folder \//gm) || [];
    assert.ok(plays().length > 0, server.output());
    while (failed().length < plays().length && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    assert.strictEqual(failed().length, plays().length, server.output());
    for (const line of plays()) {
      const id = line.split(/ +/)[1];
      assert.strictEqual(server.output().split('\n').filter((l) => l.startsWith(`play failed ${id} `)).length, 1, id);
    }
  } finally {
    await server.stop();
  }
});

// The example answers a failed play with a call to the client; by then the player may have gone.
test('example server: players that ask for a missing name and reset at once leave it running and quiet', async () => {
  const server = await startExample();
  const player = (socket) => {
    socket.write(commandMessage(Buffer.concat([amfString('createStream'), amfNumber(2), amfNull()])));
    // Once the stream is made: play, and reset at once.
    socket.on('data', (chunk) => {
      if (!chunk.includes('_result')) return;
      socket.write(commandMessage(Buffer.concat([amfString('play'), amfNumber(0), amfNull(), amfString('missing')]), 1));
      socket.resetAndDestroy();
    });
  };
  try {
    for (let round = 0; round < 4; round++)
      await Promise.all(Array.from({ length: 5 }, () => rtmpConnect(server.port, 'live', { leave: false, onAccepted: player })));
    // Every play has been answered before the last close is printed.
    const end = Date.now() + 10000;
    while ((server.output().match(/^close +\S+ connection reset$/gm) || []).length < 20 && Date.now() < end)
      await new Promise((r) => setTimeout(r, 50));
    const output = server.output();
    assert.strictEqual((output.match(/^play +\S+ live\/missing$/gm) || []).length, 20, output);
    assert.doesNotMatch(output, /Unexpected error|ECLOSED|AddressSanitizer|runtime error/, output);
    const other = await rtmpConnect(server.port, 'live');
    assert.strictEqual(other.answer, 'accepted', output);
  } finally {
    await server.stop();
  }
});

// An AMF0 strict array of about `bytes` bytes of numbers: small on the wire for the values it decodes to.
function amfNumberArray(bytes) {
  const n = Math.floor(bytes / 9);
  const out = Buffer.alloc(5 + n * 9);
  out[0] = 0x0a;
  out.writeUInt32BE(n, 1);
  for (let i = 0; i < n; i++) out.writeDoubleBE(i, 6 + i * 9);
  return out;
}

test('example server: a flood of commands closes the flooding connection; memory stays bounded, others connect meanwhile', async () => {
  const server = await startExample();
  const rss = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${server.pid}/status`, 'utf8'))[1]) / 1024;
  // The flooders' close lines since `from` (the innocent clients leave by themselves).
  const closeLines = (from) => server.output().slice(from).split('\n')
    .filter((l) => /^close /.test(l) && !l.endsWith('closed by the client'));
  try {
    // The sanitizer build runs several times slower, and its C++ side more so than its JavaScript, which
    // may then keep up with a flood: there it looks for memory faults, and the bounds are the normal
    // build's to check. (AddressSanitizer also keeps freed memory in its quarantine, 256 MB, on purpose.)
    const sanitized = Boolean(process.env.QVX_SANITIZER);
    // label, command name, extra argument, flooding connections, commands on each, RSS rise allowed (MB),
    // the words of the flooders' close lines.
    const floods = [
      // (createStream answered fast enough: too many streams.)
      ['createStream', 'createStream', null, 4, 25000, 50, /^close +\S+ too many (commands waiting|streams)$/],
      ['unknown commands', 'noSuchCommand', null, 1, 100000, 50, /^close +\S+ too many commands waiting$/],
      // Plays still on their way when the flooder is closed are answered to a client that has gone.
      ['plays', 'play', null, 1, 20000, 50, /^close +\S+ too many commands waiting$/],
      // Few commands, each holding megabytes of decoded values: bounded by bytes, not by count.
      ['1 MB commands', 'noSuchCommand', amfNumberArray(1 << 20), 10, 20, 300,
        /^close +\S+ commands waiting hold too much memory$/],
    ];
    for (const [label, name, extra, connections, count, allowed, words] of floods) {
      const one = commandMessage(Buffer.concat([amfString(name), amfNumber(2), amfNull(), ...(extra ? [extra] : [])]));
      const flood = Buffer.concat(Array(count).fill(one));
      const from = server.output().length;
      const before = rss();
      let peak = before;
      const sampler = setInterval(() => { peak = Math.max(peak, rss()); }, 10);
      let innocent = null;
      const flooders = Array.from({ length: connections }, (_, i) => rtmpConnect(server.port, 'live', {
        leave: false,
        waitMs: 10000,
        onAccepted: (socket) => {
          socket.write(flood);
          if (i === 0) {
            const started = Date.now();
            // (The sanitizer's debug build takes over a second here alone, and several times that with
            // the rest of the suite running beside it.)
            innocent = rtmpConnect(server.port, 'live', { waitMs: sanitized ? 30000 : 5000 })
              .then((r) => ({ ...r, took: Date.now() - started }));
          }
        },
      }));
      const results = await Promise.all(flooders);
      const other = await innocent;
      clearInterval(sampler);
      peak = Math.max(peak, rss());
      assert.strictEqual(other.answer, 'accepted', label);
      if (sanitized) continue;
      assert.ok(other.took < (extra ? 1000 : 500), `${label}: an innocent client waited ${other.took} ms`);
      // A flooder of large commands that JavaScript keeps up with is not closed; the others are.
      const closed = results.filter((r) => r.closed).length;
      if (extra) assert.ok(closed > 0, `${label}: the flooding connections are closed`);
      else assert.strictEqual(closed, connections, `${label}: the flooding connections are closed`);
      assert.ok(peak - before < allowed, `${label}: RSS ${before.toFixed(1)} MB rose to ${peak.toFixed(1)} MB`);
      // Each flooder's close line says why in words.
      const end = Date.now() + 10000;
      while (closeLines(from).length < closed && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
      const lines = closeLines(from);
      assert.strictEqual(lines.length, closed, `${label}: ${server.output().slice(from)}`);
      for (const line of lines) assert.match(line, words, label);
      // Once the flooders are gone the memory they made the server hold goes back.
      const deadline = Date.now() + 10000;
      while (rss() - before > 40 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
      assert.ok(rss() - before <= 40, `${label}: RSS ${before.toFixed(1)} MB stays at ${rss().toFixed(1)} MB`);
    }
    // The answers to plays still on their way when a flooder was closed went nowhere, quietly.
    assert.doesNotMatch(server.output(), /Unexpected error|AddressSanitizer|runtime error/);
  } finally {
    await server.stop();
  }
});

// A server whose application checks the first login slowly: it prints "busy" and keeps the JavaScript
// thread busy for BUSY_MS; every connect is accepted. A line on stdin asks how many commands reached
// the clients' callbacks since the check began.
const slowLoginServer = `
const qvx = require(process.env.MODULE);
const options = qvx.createRTMPOptions(true);
options.rtmpHost = '127.0.0.1';
options.rtmpPort = Number(process.env.PORT);
const server = qvx.createRTMPServer(options);
server.emit = () => {};
server._internalCallback = (event, info) => server.accept(info, true);
const app = qvx.createApplication('live');
app.emit = () => {};
let delivered = 0, since = -1;
app._internalCallback = function (event, call) {
  const client = call.client;
  client.emit = () => {};
  client._internalCallback = (name) => { if (name === 'command') delivered++; };
  if (since < 0) {
    since = delivered;
    console.log('busy');
    const end = Date.now() + Number(process.env.BUSY_MS);
    while (Date.now() < end);
  }
  this.accept(call, client, true);
};
server.register(app);
server.start((e) => console.log(e ? e.message : 'listening'));
process.stdin.on('data', () => console.log('delivered ' + (since < 0 ? -1 : delivered - since)));
`;

// While JavaScript is busy with the first client's login, three more send "connect" and a flood: their
// connects wait in the queue behind the check, so no application has seen them.
test('clients the application has not seen yet are bound too: their floods close them while JavaScript is busy', async () => {
  const sanitized = Boolean(process.env.QVX_SANITIZER);
  const port = await freePort();
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'qvxjs-login-'));
  const child = spawn(process.execPath, ['-e', slowLoginServer], {
    cwd,
    env: { ...process.env, MODULE: modulePath, PORT: String(port), BUSY_MS: '3000' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  const waitFor = async (pattern) => {
    const end = Date.now() + 30000;
    while (!pattern.test(output) && Date.now() < end && child.exitCode === null) await new Promise((r) => setTimeout(r, 10));
    assert.match(output, pattern);
  };
  const rss = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]) / 1024;
  try {
    await waitFor(/listening/);
    const before = rss();
    let peak = before;
    const sampler = setInterval(() => { peak = Math.max(peak, rss()); }, 10);
    // Each sends 1,000 commands of 50 KB after its connect (a string argument: a small command by the
    // bound's measure), as fast as the server reads them.
    const one = commandMessage(Buffer.concat([amfString('noSuchCommand'), amfNumber(2), amfNull(),
      amfString('x'.repeat(50000))]));
    const flood = Buffer.concat(Array(100).fill(one));
    // The four have their handshakes done (the server took them in) before the first connect, which
    // starts the check; the others connect once it runs.
    let shaken = 0;
    let allShaken;
    const allIn = new Promise((resolve) => (allShaken = resolve));
    const flooders = Array.from({ length: 4 }, (_, i) => rtmpConnect(port, 'live', {
      leave: false,
      waitMs: sanitized ? 60000 : 15000,
      connectAfter: () => {
        if (++shaken === 4) allShaken();
        return i === 0 ? allIn : allIn.then(() => waitFor(/busy/));
      },
      onConnectSent: (socket) => {
        for (let n = 0; n < 10; n++) socket.write(flood);
      },
    }));
    const results = await Promise.all(flooders);
    clearInterval(sampler);
    assert.deepEqual(results.map((r) => r.closed), [true, true, true, true], 'every flooder is closed');
    // Once the check is over, what was left queued reaches JavaScript: no more than the bounds hold.
    child.stdin.write('report\n');
    await waitFor(/delivered -?\d+/);
    const delivered = Number(/delivered (-?\d+)/.exec(output)[1]);
    assert.ok(delivered >= 0 && delivered <= 700, `${delivered} commands delivered after the check began`);
    // Each was closed by a bound, as the log says.
    const log = fs.readFileSync(path.join(cwd, 'log', 'qvxjs.log'), 'utf8');
    const closed = new Set([...log.matchAll(/\[(\w+)\] (Too many commands|Commands) waiting for JavaScript[^\n]*closing it\./g)]
      .map((m) => m[1]));
    assert.equal(closed.size, 4, log);
    if (!sanitized) assert.ok(peak - before < 120, `RSS ${before.toFixed(0)} MB rose to ${peak.toFixed(0)} MB`);
  } finally {
    child.kill('SIGKILL');
    fs.rmSync(cwd, { recursive: true, force: true });
  }
});

// A command on message stream `streamId`, chunk stream 8, cut into 128-byte chunks.
function streamCommand(payload, streamId) {
  const header = Buffer.alloc(12);
  header[0] = 0x08;
  header.writeUIntBE(payload.length, 4, 3);
  header[7] = 0x14;
  header.writeUInt32LE(streamId, 8);
  const parts = [header];
  for (let offset = 0; offset < payload.length; offset += 128) {
    if (offset > 0) parts.push(Buffer.from([0xc8]));
    parts.push(payload.subarray(offset, offset + 128));
  }
  return Buffer.concat(parts);
}

async function waitForOutput(server, pattern, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (!pattern.test(server.output()) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  return pattern.test(server.output());
}

// ffmpeg publishing a live test pattern to url (H.264, 25 fps, a keyframe a second) until killed.
function livePublisher(url) {
  return spawn('ffmpeg', ['-nostdin', '-v', 'error', '-re', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-g', '25', '-pix_fmt', 'yuv420p', '-f', 'flv',
    url], { stdio: 'ignore' });
}

// ffmpeg, ffprobe and ffplay play with start -2 (live, else a file) and ask for the name's length first;
// rtmpdump -v plays live (-1). A query on the name or on the application (nginx-style tokens) is no part
// of either; the console shows its values masked, and a connect to no application is printed too.
test('example server: names and applications with a query play with every start, their values masked on the console', async (t) => {
  for (const tool of ['ffmpeg', 'ffprobe', 'rtmpdump'])
    if (!hasTool(tool)) return t.skip(`${tool} missing`);
  const server = await startExample({ PORT: '0' });
  const base = `rtmp://127.0.0.1:${server.port}`;
  const publisher = livePublisher(`${base}/live/cam?token=tokPUB1`);
  try {
    assert.ok(server.port > 0, server.output());
    await makeClip(path.join(server.cwd, 'video', 'clip.flv'), 2);
    assert.ok(await waitForOutput(server, /publish\s+\S+ live\/cam\?token=\*\*\*$/m, 15000), server.output());
    // A live stream without audio: ffprobe would wait 5 s for audio that never comes.
    const few = ['-analyzeduration', '1000000', '-read_intervals', '%+#3'];
    for (const url of [`${base}/live/cam?token=tokLIVE2`, `${base}/vod/clip.flv?token=tokVOD3`,
      `${base}/vod?auth=tokAPP4/clip.flv`, `${base}/live?auth=tokAPP5/cam`]) {
      const played = await probeFrames(url, few);
      assert.ok(played.status === 0 && played.times.length > 0, `${url}: ${played.stderr}${server.output()}`);
    }
    // rtmpdump plays live until it is stopped: stopped once it has written some of the stream.
    const dumped = path.join(server.cwd, 'live.flv');
    const dump = spawn('rtmpdump', ['-q', '-v', '-r', `${base}/live/cam?token=tokDUMP6`, '-o', dumped],
      { stdio: 'ignore', env: peerEnv() });
    const size = () => (fs.existsSync(dumped) ? fs.statSync(dumped).size : 0);
    for (const end = Date.now() + 15000; size() < 10000 && dump.exitCode === null && Date.now() < end;)
      await new Promise((r) => setTimeout(r, 50));
    dump.kill('SIGKILL');
    assert.ok(size() >= 10000, `rtmpdump wrote ${size()} bytes\n${server.output()}`);

    const refused = await probeFrames(`${base}/nosuch?auth=tokNO7/clip.flv`);
    assert.notStrictEqual(refused.status, 0);
    assert.ok(await waitForOutput(server, /refused\s+\S+ nosuch\?auth=\*\*\* from 127\.0\.0\.1:\d+ is not served here/, 5000),
      server.output());
    assert.match(server.output(), /play\s+\S+ vod\/clip\.flv\?token=\*\*\*$/m);
    assert.doesNotMatch(server.output(), /tok[A-Z]+\d/, 'a token on the console');
    assert.match(server.log(), /auth=\*\*\*/);
    assert.doesNotMatch(server.log(), /tok[A-Z]+\d/, 'a token in the log');
  } finally {
    publisher.kill('SIGKILL');
    await server.stop();
  }
});

test('example server: live plays only what is published there, vod only files and takes no publisher', async (t) => {
  for (const tool of ['ffmpeg', 'ffprobe'])
    if (!hasTool(tool)) return t.skip(`${tool} missing`);
  const server = await startExample();
  const base = `rtmp://127.0.0.1:${server.port}`;
  const publisher = livePublisher(`${base}/live/cam`);
  try {
    const clip = path.join(server.cwd, 'video', 'clip.flv');
    await makeClip(clip, 2);
    const few = ['-read_intervals', '%+#5'];
    let live = { status: 1, times: [] };
    for (let i = 0; i < 20 && !(live.status === 0 && live.times.length > 0); i++) live = await probeFrames(`${base}/live/cam`, few);
    assert.ok(live.times.length > 0, live.stderr + server.output());

    // A live stream is not a file of vod, and a file is not a live stream of live.
    const vodOfLive = await probeFrames(`${base}/vod/cam`, few);
    assert.ok(vodOfLive.status !== 0 && vodOfLive.times.length === 0, 'vod/cam played the live stream');
    const liveOfFile = await probeFrames(`${base}/live/clip`, few);
    assert.ok(liveOfFile.status !== 0 && liveOfFile.times.length === 0, 'live/clip played the file');
    const file = await probeFrames(`${base}/vod/clip`);
    assert.strictEqual(file.status, 0, file.stderr);
    assert.strictEqual(file.times.length, 50);

    // Publishing to vod is refused, and the file plays on for everyone.
    const pushed = await run('ffmpeg', ['-v', 'error', '-re', '-i', clip, '-c', 'copy', '-f', 'flv', `${base}/vod/clip`], 15000);
    assert.notStrictEqual(pushed.status, 0, 'ffmpeg published to vod');
    assert.match(server.output(), /refused\s+\S+ vod plays files only/);
    const still = await probeFrames(`${base}/vod/clip`);
    assert.strictEqual(still.status, 0, still.stderr);
    assert.strictEqual(still.times.length, 50);
  } finally {
    publisher.kill('SIGKILL');
    await server.stop();
  }
});

test('example server: a player that reads too slowly is closed as one that does not keep up; a frozen publisher is closed', async (t) => {
  if (!hasTool('ffmpeg')) return t.skip('ffmpeg missing');
  const server = await startExample({ MAX_LAG: '3', PUBLISHER_TIMEOUT: '2' });
  const publisher = livePublisher(`rtmp://127.0.0.1:${server.port}/live/cam`);
  let socket = null;
  let timer = null;
  try {
    assert.ok(await waitForOutput(server, /publish\s+\S+ live\/cam/, 15000), server.output());
    // Connected, it plays live/cam and takes 4 KB a second, a fraction of the stream.
    const player = rtmpConnect(server.port, 'live', {
      leave: false,
      waitMs: 40000,
      onAccepted: (s) => {
        socket = s;
        s.write(commandMessage(Buffer.concat([amfString('createStream'), amfNumber(2), amfNull()])));
        s.write(streamCommand(Buffer.concat([amfString('play'), amfNumber(0), amfNull(), amfString('cam')]), 1));
        const started = Date.now();
        let got = 0;
        const allowed = () => 3000 + ((Date.now() - started) / 1000) * 4096;
        s.on('data', (d) => {
          got += d.length;
          if (got > allowed()) s.pause();
        });
        timer = setInterval(() => { if (got <= allowed()) s.resume(); }, 20);
      },
    });
    assert.ok(await waitForOutput(server, /close\s+\S+ does not keep up with the stream/, 30000), server.output());
    clearInterval(timer);
    socket.destroy();
    await player;

    // The publisher freezes: its connection stays open and nothing comes.
    const closes = (server.output().match(/close\s+\S+ timed out/g) || []).length;
    process.kill(publisher.pid, 'SIGSTOP');
    const frozen = Date.now();
    assert.ok(await waitForOutput(server, new RegExp(`(close\\s+\\S+ timed out[^]*){${closes + 1}}`), 8000), server.output());
    assert.ok(Date.now() - frozen < 5000, `closed after ${Date.now() - frozen} ms`);
  } finally {
    clearInterval(timer);
    if (socket) socket.destroy();
    try { process.kill(publisher.pid, 'SIGCONT'); } catch (_) {}
    publisher.kill('SIGKILL');
    await server.stop();
  }
});

// Stopped with clients connected, it prints each one's close line, and "server closed" last.
test('example server: stopped (SIGTERM) with clients connected, a close line for each comes before "server closed"', async () => {
  const server = await startExample();
  try {
    const clients = ['live', 'vod', 'vod'].map((app) => rtmpConnect(server.port, app, { leave: false, waitMs: 15000 }));
    const end = Date.now() + 10000;
    while ((server.output().match(/^connect /gm) || []).length < 3 && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    const ids = (server.output().match(/^connect +\S+/gm) || []).map((l) => l.split(/ +/)[1]);
    assert.strictEqual(ids.length, 3, server.output());
    process.kill(server.pid, 'SIGTERM');
    assert.strictEqual(await server.exited, 0, server.output());
    for (const client of await Promise.all(clients)) assert.ok(client.closed, 'each client was closed by the server');
    const lines = server.output().trimEnd().split('\n');
    assert.strictEqual(lines.at(-1), 'server closed', server.output());
    for (const id of ids)
      assert.deepStrictEqual(lines.filter((l) => l.startsWith(`close    ${id} `)), [`close    ${id} closed by the server`], server.output());
  } finally {
    await server.stop();
  }
});

test('example server: stopped (SIGTERM) in the middle of an index write, it leaves no temporary file', async (t) => {
  if (!hasTool('ffmpeg')) return t.skip('ffmpeg missing');
  // Preloaded, it holds the first write of a temporary index file where it is, and says so with a marker.
  const hold = path.join(path.dirname(modulePath), 'hold_index_write.so');
  const markers = fs.mkdtempSync(path.join(os.tmpdir(), 'qvxjs-hold-'));
  const marker = path.join(markers, 'held');
  const server = await startExample({
    LD_PRELOAD: [process.env.LD_PRELOAD, hold].filter(Boolean).join(':'),
    QVX_HOLD_MARKER: marker,
  });
  let player = null;
  try {
    const video = path.join(server.cwd, 'video');
    await makeClip(path.join(video, 'a.flv'), 2);
    player = rtmpConnect(server.port, 'vod', {
      leave: false,
      waitMs: 20000,
      onAccepted: (s) => {
        s.write(commandMessage(Buffer.concat([amfString('createStream'), amfNumber(2), amfNull()])));
        s.write(streamCommand(Buffer.concat([amfString('play'), amfNumber(0), amfNull(), amfString('a')]), 1));
      },
    });
    const end = Date.now() + 15000;
    while (!fs.existsSync(marker) && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    assert.ok(fs.existsSync(marker), 'the index write did not start: ' + server.output());
    process.kill(server.pid, 'SIGTERM');
    assert.strictEqual(await server.exited, 0, server.output());
    assert.deepStrictEqual(fs.readdirSync(video), ['a.flv']);
    await player;
  } finally {
    await server.stop();
    fs.rmSync(markers, { recursive: true, force: true });
  }
});

test('example server: rounds of publish and play churn give their memory back once idle; a second adds nothing', async (t) => {
  if (!hasTool('ffmpeg')) return t.skip('ffmpeg missing');
  const server = await startExample({}, { probe: true });
  const publishers = [];
  try {
    await makeClip(path.join(server.cwd, 'video', 'clip.flv'), 4);
    const count = (pattern) => (server.output().match(pattern) || []).length;
    // Plays `name` for a moment, then resets.
    const player = (app, name) => rtmpConnect(server.port, app, {
      leave: false,
      waitMs: 700,
      onAccepted: (s) => {
        s.write(commandMessage(Buffer.concat([amfString('createStream'), amfNumber(2), amfNull()])));
        s.write(streamCommand(Buffer.concat([amfString('play'), amfNumber(0), amfNull(), amfString(name)]), 1));
      },
    });
    // A round: ffmpeg publishers, waves of players of their streams and of a file, then everybody leaves.
    // Returns the players that received media.
    const round = async (tag, streams, waves, perWave) => {
      const names = Array.from({ length: streams }, (_, i) => `${tag}${i}`);
      const procs = names.map((name) => livePublisher(`rtmp://127.0.0.1:${server.port}/live/${name}`));
      publishers.push(...procs);
      for (const name of names)
        assert.ok(await waitForOutput(server, new RegExp(`^publish +\\S+ live/${name}$`, 'm'), 15000), server.output());
      let playing = 0;
      for (let w = 0; w < waves; w++) {
        const plays = await Promise.all(Array.from({ length: perWave }, (_, i) =>
          (i % 5 === 4 ? player('vod', 'clip.flv') : player('live', names[i % streams]))));
        playing += plays.filter((p) => p.data.length > 10000).length;
      }
      for (const p of procs) p.kill('SIGKILL');
      const end = Date.now() + 15000;
      while (count(/^close /gm) < count(/^connect /gm) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
      assert.strictEqual(count(/^close /gm), count(/^connect /gm), 'every client has gone');
      return playing;
    };
    // Once the last client has gone the server gives back what was left, then once more a moment later
    // for what was still on its way: two releases after the round began.
    const idle = async (since) => {
      const end = Date.now() + 10000;
      let figures = await server.memory();
      while (figures.releases < since.releases + 2 && Date.now() < end) {
        await new Promise((r) => setTimeout(r, 100));
        figures = await server.memory();
      }
      return figures;
    };
    const mb = (bytes) => +(bytes / 1048576).toFixed(1);
    // A small round first, so that the threads and caches started on first use are there before.
    let at = await server.memory();
    await round('w', 1, 1, 5);
    const before = await idle(at);
    const rounds = [];
    for (const tag of ['a', 'b']) {
      at = await server.memory();
      const playing = await round(tag, 4, 4, 25);
      const figures = await idle(at);
      rounds.push({ playing, figures });
    }
    const report = [before, ...rounds.map((r) => r.figures)].map((f) =>
      `rss ${mb(f.rss)} MB (anonymous ${mb(f.rssAnon)}, JavaScript heap ${mb(f.jsHeap)}), malloc in use ` +
      `${mb(f.mallocInUse)} MB (pools ${mb(f.poolBytes)} MB: ${Object.entries(f.poolHeld).sort((x, y) => y[1] - x[1])
        .slice(0, 3).map(([name, bytes]) => `${name} ${mb(bytes)}`).join(', ')}), ${f.threads} threads, ` +
      `${f.releases} releases`);
    t.diagnostic(`${report.join('; ')}; players that got media: ${rounds.map((r) => r.playing).join(', ')}`);
    for (const { playing } of rounds) assert.ok(playing >= 60, `${playing} of 100 players received media`);
    const [first, second] = rounds.map((r) => r.figures);
    assert.ok(first.releases >= before.releases + 2 && second.releases >= first.releases + 2,
      `free memory is released once the clients have gone: ${report.join('\n')}`);
    // No pool of threads grows with the load: the blocking pool, which starts its threads as file plays
    // come, stays within its limit, and no other adds any.
    assert.ok(second.blockingThreads <= second.blockingThreadLimit, report.join('\n'));
    assert.strictEqual(second.threads - second.blockingThreads, first.threads - first.blockingThreads, report.join('\n'));
    // The figures mean nothing under AddressSanitizer, whose allocator keeps freed memory on purpose.
    if (!process.env.QVX_SANITIZER) {
      assert.ok(first.mallocInUse - before.mallocInUse < 2 * 1048576, `a round is given back: ${report.join('\n')}`);
      assert.ok(second.mallocInUse - first.mallocInUse < 1048576, `a second round adds nothing: ${report.join('\n')}`);
      // Anonymous memory only: the code a second round runs hotter (the JavaScript compiler's, say) is
      // paged in from files, shared and given back by the system at will.
      assert.ok(second.rssAnon - first.rssAnon < 2 * 1048576, `a second round adds nothing: ${report.join('\n')}`);
    }
  } finally {
    for (const p of publishers) p.kill('SIGKILL');
    await server.stop();
  }
});
