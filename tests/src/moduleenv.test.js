'use strict';
// What the module holds for each JavaScript environment: one that goes away (a worker terminated, or
// leaving by itself) stops what it started before the host frees its objects, while the main thread
// loads the module and serves as before; and the edges by which one object keeps another, which do not
// make a cycle through JavaScript a root. Each case runs in a process of its own (a fault ends it).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runScript } = require('./helper');

const rtmpClient = JSON.stringify(path.join(__dirname, 'rtmpclient.js'));

// What the scripts, on the main thread and in workers, share: a free loopback port, a server on a port
// whose application accepts every client.
const serverSource = `
const { freePort } = require(${JSON.stringify(path.join(__dirname, 'peers.js'))});
const { startAcceptingServer: startServer } = require(${JSON.stringify(path.join(__dirname, 'helper.js'))});
`;

// Worker bodies: each says 'ready' once it runs (with a server on workerData.port when it has one),
// 'busy' once its threads report to JavaScript without pause, and leaves by itself on 'exit' (on
// 'exit-in-handler', from inside its next event, with more of them waiting in the same turn).
const workerHead = `
const qvx = require(process.env.MODULE);
const { parentPort, workerData } = require('node:worker_threads');
${serverSource}
let exitInHandler = false;
parentPort.on('message', (message) => {
  if (message === 'exit') process.exit(0);
  if (message === 'exit-in-handler') exitInHandler = true;
});
const countTo = (n) => { let seen = 0; return () => { if (exitInHandler) process.exit(0); if (++seen === n) parentPort.postMessage('busy'); }; };
`;

const workers = {
  // Commands of flooding clients (sent by the main thread) reach their RTMPClients.
  server: `${workerHead}
const busy = countTo(50);
startServer(qvx, workerData.port, (client) => {
  client._internalCallback = (event) => { if (event === 'command') busy(); };
}).then(() => parentPort.postMessage('ready'));
`,
  // A NetConnection and the server it connected to call each other without pause: each call answered
  // by another, sixteen at a time, so that their threads report all along while what waits for
  // JavaScript stays within its bounds.
  connector: `${workerHead}
const busy = countTo(200);
startServer(qvx, workerData.port, (client) => {
  const ping = () => client.__call__({ name: 'ping', args: [null, 'x'.repeat(200)] });
  client._internalCallback = (event, call) => { if (event === 'command' && call.name === 'pong') ping(); };
  for (let i = 0; i < 16; i++) ping();
}).then(() => {
    const connector = qvx.createRTMPConnector(qvx.createRTMPOptions(false));
    connector.emit = () => {};
    connector.start((error) => { if (error) throw error; });
    const conn = connector.createConnection();
    conn.emit = () => {};
    conn._internalCallback = (event) => {
      if (event !== 'command') return;
      busy();
      if (conn.connected) conn.__call__({ name: 'pong', args: [null] });
    };
    conn.__connect__('rtmp://127.0.0.1:' + workerData.port + '/live', {}, [], () => {});
    parentPort.postMessage('ready');
  });
`,
  // A pipe of a pool of its own, fed from JavaScript without pause: its feeder is busy when it ends.
  pool: `${workerHead}
const busy = countTo(20);
const pool = qvx.createPublishPool(false, {});
pool._internalCallback = () => {};
const pipe = pool.createPublishPipe('fed');
pipe._internalCallback = () => {};
const data = [Buffer.from([0x17, 0x01, 0, 0, 0]), Buffer.alloc(4000, 7)];
let time = 0;
const feed = () => {
  for (let i = 0; i < 50; i++) pipe.__feed__({ type: 9, timestamp: time += 40, data });
  busy();
  setImmediate(feed);
};
feed();
parentPort.postMessage('ready');
`,
};

// The main thread: loads the module before the worker starts (both run at once) or after it ended, runs
// the worker (flooding its server with commands when asked), ends it, then serves a client of its own.
function endWorkerScript(kind, { flood, end, mainFirst }) {
  return `
const { Worker } = require('node:worker_threads');
const { once } = require('node:events');
const { rtmpConnect, commandMessage, amfString, amfNumber, amfNull } = require(${rtmpClient});
${serverSource}
(async () => {
  let qvx = null;
  const mainPort = await freePort();
  const served = [];
  const serveHere = async () => {
    if (!qvx) await startServer(qvx = require(process.env.MODULE), mainPort);
    served.push((await rtmpConnect(mainPort, 'live')).answer);
  };
  if (${mainFirst}) await serveHere();
  const port = await freePort();
  const worker = new Worker(${JSON.stringify(workers[kind])}, { eval: true, workerData: { port } });
  const exited = once(worker, 'exit');
  const said = [];
  worker.on('message', (message) => said.push(message));
  const saying = async (word) => { while (!said.includes(word)) await once(worker, 'message'); };
  await saying('ready');
  // A flooder is closed once it passes the bound on commands waiting for JavaScript: another follows
  // until the worker has ended.
  let flooding = ${flood};
  const one = commandMessage(Buffer.concat([amfString('flood'), amfNumber(0), amfNull(), amfString('x'.repeat(100))]));
  const burst = Buffer.concat(Array(100).fill(one));
  const flood = () => rtmpConnect(port, 'live', { leave: false, waitMs: 60000, onAccepted: (socket) => {
    const pump = () => { while (!socket.destroyed && socket.write(burst)) {} };
    socket.on('drain', pump);
    pump();
  } }).then(() => flooding && flood());
  if (flooding) flood();
  await saying('busy');
  if (${JSON.stringify(end)} === 'terminate') await worker.terminate();
  else worker.postMessage(${JSON.stringify(end)});
  const [code] = await exited;
  flooding = false;
  await serveHere();
  console.log(JSON.stringify({ code, served }));
  process.exit(0);
})();
`;
}

test('a worker that ends while its threads report stops them first; the main thread serves before and after', () => {
  // worker, what it runs under, how it ends, whether the main thread has the module loaded meanwhile.
  const cases = [
    ['server', { flood: true, end: 'terminate', mainFirst: false }],
    ['server', { flood: true, end: 'exit', mainFirst: true }],
    ['server', { flood: true, end: 'exit-in-handler', mainFirst: false }],
    ['connector', { flood: false, end: 'terminate', mainFirst: true }],
    ['connector', { flood: false, end: 'exit', mainFirst: false }],
    ['pool', { flood: false, end: 'terminate', mainFirst: false }],
    ['pool', { flood: false, end: 'exit', mainFirst: true }],
  ];
  for (const [kind, how] of cases) {
    const label = `${kind} ${JSON.stringify(how)}`;
    const r = runScript(endWorkerScript(kind, how), { timeoutMs: 60000 });
    assert.equal(r.signal, null, `${label}: ${r.stderr}`);
    assert.equal(r.status, 0, `${label}: ${r.stderr}`);
    const report = JSON.parse(r.stdout.trim().split('\n').at(-1));
    assert.equal(report.code, how.end === 'terminate' ? 1 : 0, label);
    assert.deepEqual(report.served, how.mainFirst ? ['accepted', 'accepted'] : ['accepted'], label);
  }
});

test('the main thread and four workers start servers at once, each serves, and the rest serve on as workers end', () => {
  const r = runScript(`
    const { Worker } = require('node:worker_threads');
    const { once } = require('node:events');
    const { rtmpConnect } = require(${rtmpClient});
    ${serverSource}
    (async () => {
      const ports = await Promise.all(Array.from({ length: 5 }, freePort));
      // Workers 0-3 start theirs on their own threads while the main thread starts its own.
      const workers = ports.slice(1).map((port) => new Worker(${JSON.stringify(workers.server)}, { eval: true, workerData: { port } }));
      const ready = workers.map((worker) => once(worker, 'message'));
      await startServer(require(process.env.MODULE), ports[0]);
      await Promise.all(ready);
      const rounds = [];
      for (let ended = 0; ended <= workers.length; ended++) {
        rounds.push((await Promise.all(ports.map((port) => rtmpConnect(port, 'live', { waitMs: 3000 })))).map((r) => r.answer));
        if (ended < workers.length) await workers[ended].terminate();
      }
      console.log(JSON.stringify(rounds));
      process.exit(0);
    })();
  `, { timeoutMs: 60000 });
  assert.equal(r.status, 0, r.stderr);
  const rounds = JSON.parse(r.stdout.trim().split('\n').at(-1));
  // Round k: the main thread and the workers not yet ended accept; the ended ones' ports refuse.
  assert.deepEqual(rounds, Array.from({ length: 5 }, (_, ended) =>
    ['accepted', ...Array.from({ length: 4 }, (_, i) => (i < ended ? 'none' : 'accepted'))]));
});

test('closed objects that only cycles through JavaScript reach are collected, with what they refer to', () => {
  const source = `
    const qvx = require(process.env.MODULE);
    const { rtmpConnect } = require(${rtmpClient});
    ${serverSource}
    const finalized = {};
    const registry = new FinalizationRegistry((label) => { finalized[label] = (finalized[label] || 0) + 1; });
    // Tracks each object by its label and place; the number of objects.
    const track = (label, ...objects) => { objects.forEach((object, i) => registry.register(object, label + '#' + i)); return objects.length; };
    // Not an event: collections a few turns apart, for the finalizers they queue to run.
    const settle = async () => { for (let i = 0; i < 5; i++) { global.gc(); await new Promise((r) => setTimeout(r, 10)); } };
    const started = (front) => new Promise((resolve, reject) => front.start((e) => (e ? reject(e) : resolve(front))));
    const closed = (front) => new Promise((resolve) => { front.emit = (name) => { if (name === 'close') resolve(); }; front.close(); });
    const rtspOptions = { numOfThreads: 1, publishId: 0, activeCheckInterval: 60, activeConnTimeout: 36000, deadConnTimeout: 300 };
    // label, how many, a maker of the objects (each tracked by its place).
    const cases = [
      ['a closed server and the application whose callback refers to it', 100, async (label) => {
        const server = qvx.createRTMPServer(Object.assign(qvx.createRTMPOptions(true), { rtmpHost: '127.0.0.1', rtmpPort: 0 }));
        const app = qvx.createApplication('live');
        app._internalCallback = () => server;
        server.register(app);
        await started(server);
        await closed(server);
        return track(label, server, app);
      }],
      ['a server never started, its application referring to it', 100, async (label) => {
        const server = qvx.createRTMPServer(qvx.createRTMPOptions(true));
        const app = qvx.createApplication('live');
        app._internalCallback = () => server;
        server.register(app);
        return track(label, server, app);
      }],
      ['a server its options refer to', 100, async (label) => {
        const options = qvx.createRTMPOptions(true);
        options.server = qvx.createRTMPServer(options);
        return track(label, options.server, options);
      }],
      ['a closed RTMP connector that keeps its NetConnection', 100, async (label) => {
        const connector = await started(qvx.createRTMPConnector(qvx.createRTMPOptions(false)));
        connector.connection = connector.createConnection();
        connector.connection.emit = () => {};
        await closed(connector);
        return track(label, connector, connector.connection);
      }],
      ['a closed RTSP connector that keeps its RTSPConnection', 50, async (label) => {
        const connector = await started(qvx.createRTSPConnector(rtspOptions));
        connector.connection = connector.createConnection();
        connector.connection.emit = () => {};
        await closed(connector);
        return track(label, connector, connector.connection);
      }],
      ['a closed server that keeps a call of its client, and the client', 20, async (label) => {
        const port = await freePort();
        let server = null;
        ({ server } = await startServer(qvx, port, (client, call) => { server.lastCall = call; client.server = server; }));
        await rtmpConnect(port, 'live');
        await closed(server);
        return track(label, server, server.lastCall, server.lastCall.client);
      }],
      ['a destroyed pool and its closed pipe, each referring to the other', 50, async (label) => {
        const pool = qvx.createPublishPool(false, {});
        const pipe = pool.createPublishPipe('cycle');
        pool._internalCallback = () => pipe;
        pipe.__feed__({ type: 8, timestamp: 0, data: [Buffer.alloc(10)] });
        pipe.close();
        pool.destroy();
        return track(label, pool, pipe);
      }],
      ['a destroyed default publish pool', 1, async (label) => {
        const pool = qvx.getDefaultPublishPool();
        pool._internalCallback = () => pool;
        pool.destroy();
        return track(label, pool);
      }],
    ];
    (async () => {
      // label to [made of each, objects each]
      const made = {};
      for (const [label, n, make] of cases) {
        let objects = 0;
        for (let i = 0; i < n; i++) objects = await make(label);
        made[label] = [n, objects];
      }
      const all = () => Object.entries(made).every(([label, [n, objects]]) =>
        Array.from({ length: objects }, (_, i) => finalized[label + '#' + i] === n).every(Boolean));
      for (let i = 0; i < 100 && !all(); i++) await settle();
      console.log(JSON.stringify({ made, finalized }));
      process.exit(0);
    })();`;
  const r = runScript(source, { timeoutMs: 90000, gc: true });
  assert.equal(r.status, 0, r.stderr);
  const { made, finalized } = JSON.parse(r.stdout.trim().split('\n').at(-1));
  for (const [label, [n, objects]] of Object.entries(made))
    for (let i = 0; i < objects; i++)
      assert.equal(finalized[`${label}#${i}`] || 0, n, `${label}: object ${i} finalized`);
});

// The default publish pool is the process's: one environment at a time holds it. What an environment
// does when told (the main thread directly, a worker through messages): its default pool, pipes of it,
// a server whose clients may publish. Each answers 'ok', an error's message, or what it waited for.
const actorSource = `
const makeActor = (qvx) => {
  let pool = null;
  const pipes = {};
  const heard = [];
  let heardMore = () => {};
  const hear = (event, pipe) => { heard.push(event + ' ' + pipe.name); heardMore(); };
  // Whether the pool tells of what (one of its events and a name) within a bound that only a lost report
  // reaches.
  const told = (what) => new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), 5000);
    heardMore = () => { if (heard.includes(what)) { clearTimeout(timer); resolve(true); } };
    heardMore();
  });
  const attempt = (act) => { try { act(); return 'ok'; } catch (error) { return error.message; } };
  return async ([command, arg]) => {
    switch (command) {
      case 'default': return attempt(() => {
        pool = qvx.getDefaultPublishPool();
        pool._internalCallback = (event, pipe) => { if (pipe) hear(event, pipe); };
      });
      // The other ways to a pool on the default manager, where the default pool is refused.
      case 'other defaults': return [() => qvx.createPublishPool(true, {}), () => new qvx.PublishPool(true, {})]
        .map((make) => attempt(make));
      case 'own id': return qvx.createPublishPool(false, {}).destroy().publishId;
      case 'pipe': return attempt(() => { pipes[arg] = pool.createPublishPipe(arg); });
      case 'close': return attempt(() => pipes[arg].close());
      case 'destroy': return attempt(() => pool.destroy());
      case 'started': return told('publishStart ' + arg);
      case 'stopped': return told('publishStop ' + arg);
      case 'server': {
        const port = await freePort();
        await startServer(qvx, port, (client) => {
          client._internalCallback = (event, call) => {
            if (event !== 'command') return;
            if (call.name === 'createStream') client.__createStream__((error, id) => call.echo('_result', null, id));
            if (call.name === 'publish') client.__createPublisher__(call, () => {});
          };
        });
        return port;
      }
    }
    return 'unknown ' + command;
  };
};
`;

const poolWorker = `${workerHead}
${actorSource}
const act = makeActor(qvx);
parentPort.on('message', async (message) => {
  if (Array.isArray(message)) parentPort.postMessage([message[0], await act(message[1])]);
});
`;

// Runs steps [who, command, arg, expected] in order, printing each result, up to the first that is not
// as expected: who is 'main', 'worker' (its 'end' is 'terminate' or 'exit'), or 'client', an RTMP client
// of the worker's server that publishes arg ('publish') until 'leave'.
function defaultPoolScript(steps) {
  return `
const { Worker } = require('node:worker_threads');
const { once } = require('node:events');
const qvx = require(process.env.MODULE);
const { rtmpConnect, commandMessage, amfString, amfNumber, amfNull } = require(${rtmpClient});
${serverSource}
${actorSource}
(async () => {
  const main = makeActor(qvx);
  const worker = new Worker(${JSON.stringify(poolWorker)}, { eval: true });
  const exited = once(worker, 'exit');
  let asked = 0;
  const ask = (command) => new Promise((resolve) => {
    const id = ++asked;
    const answer = ([to, result]) => { if (to === id) { worker.off('message', answer); resolve(result); } };
    worker.on('message', answer);
    worker.postMessage([id, command]);
  });
  let port = 0;
  const publishers = {};
  const publish = (name) => new Promise((resolve) => {
    const createStream = commandMessage(Buffer.concat([amfString('createStream'), amfNumber(2), amfNull()]));
    const publish = commandMessage(Buffer.concat([amfString('publish'), amfNumber(0), amfNull(), amfString(name), amfString('live')]), 1);
    rtmpConnect(port, 'live', { leave: false, waitMs: 60000,
      onAccepted: (socket) => { resolve(socket); socket.write(createStream); },
      onCommand: (socket, text) => {
        if (text.includes('_result') && !text.includes('NetConnection') && !socket.published) {
          socket.published = true;
          socket.write(publish);
        }
      } });
  });
  const run = async (who, command, arg) => {
    if (who === 'main') return main([command, arg]);
    if (who === 'client' && command === 'publish') return ((publishers[arg] = await publish(arg)), 'ok');
    if (who === 'client') return (publishers[arg].destroy(), 'ok');
    if (command === 'end') {
      if (arg === 'terminate') await worker.terminate();
      else worker.postMessage('exit');
      return (await exited)[0];
    }
    if (command === 'server') return ((port = await ask([command, arg])), 'ok');
    return ask([command, arg]);
  };
  for (const [who, command, arg, expected] of ${JSON.stringify(steps)}) {
    const result = await run(who, command, arg);
    console.log(JSON.stringify(result));
    if (expected !== undefined && JSON.stringify(result) !== JSON.stringify(expected)) break;
  }
  process.exit(0);
})();
`;
}

test('the default publish pool is held by one thread at a time: refused elsewhere, handed on when it lets go or ends', () => {
  const held = 'The default publish pool is held by another thread';
  // [who, command, arg, expected]
  const cases = {
    'the main thread holds it; its pipes and the streams of the worker\'s server are told to it, until it lets go': [
      ['main', 'default', null, 'ok'],
      ['worker', 'default', null, held],
      ['worker', 'other defaults', null, [held, held]],
      ['main', 'pipe', 'a', 'ok'],
      ['main', 'started', 'a', true],
      ['worker', 'server', null, 'ok'],
      ['client', 'publish', 'cam', 'ok'],
      ['main', 'started', 'cam', true],
      // Destroyed, the pool still holds through its pipe objects: the one made, and the one it was told of.
      ['main', 'destroy', null, 'ok'],
      ['worker', 'default', null, held],
      ['main', 'close', 'a', 'ok'],
      ['worker', 'default', null, held],
      ['client', 'leave', 'cam', 'ok'],
      ['main', 'stopped', 'cam', true],
      ['worker', 'default', null, 'ok'],
      ['main', 'default', null, held],
      // Its destroyed pool makes no pipe, held or not.
      ['main', 'pipe', 'b', 'The publish pool is destroyed'],
      ['worker', 'pipe', 'c', 'ok'],
      ['worker', 'started', 'c', true],
      ['client', 'publish', 'cam2', 'ok'],
      ['worker', 'started', 'cam2', true],
      // Ended while it holds the pool, with a pipe and a publisher: the main thread takes the pool over.
      ['worker', 'end', 'terminate', 1],
      ['main', 'default', null, 'ok'],
      ['main', 'pipe', 'd', 'ok'],
      ['main', 'started', 'd', true],
    ],
    'a worker holds it and leaves by itself with a pipe open': [
      ['worker', 'default', null, 'ok'],
      ['main', 'default', null, held],
      ['main', 'other defaults', null, [held, held]],
      ['worker', 'pipe', 'a', 'ok'],
      ['worker', 'started', 'a', true],
      ['worker', 'end', 'exit', 0],
      ['main', 'default', null, 'ok'],
      ['main', 'pipe', 'b', 'ok'],
      ['main', 'started', 'b', true],
    ],
    'a destroyed pool without pipes hands it on at once, and the next default pool is a new one': [
      ['main', 'default', null, 'ok'],
      ['main', 'destroy', null, 'ok'],
      ['worker', 'default', null, 'ok'],
      ['main', 'default', null, held],
      ['worker', 'pipe', 'a', 'ok'],
      ['worker', 'started', 'a', true],
      ['worker', 'close', 'a', 'ok'],
      ['worker', 'destroy', null, 'ok'],
      ['main', 'default', null, 'ok'],
      ['main', 'pipe', 'b', 'ok'],
      ['main', 'started', 'b', true],
      ['worker', 'default', null, held],
      ['worker', 'end', 'terminate', 1],
    ],
  };
  for (const [label, steps] of Object.entries(cases)) {
    const r = runScript(defaultPoolScript(steps), { timeoutMs: 60000 });
    const results = r.stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line));
    assert.deepEqual(results.map((result, i) => [...steps[i].slice(0, 3), result]), steps, `${label}: ${r.stderr}`);
    assert.equal(r.status, 0, `${label}: ${r.stderr}`);
  }
});

test('pools of their own are never shared: each thread\'s has an id of its own', () => {
  const r = runScript(defaultPoolScript([['main', 'own id'], ['worker', 'own id'], ['main', 'own id']]));
  assert.equal(r.status, 0, r.stderr);
  const ids = r.stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line));
  assert.equal(new Set(ids).size, 3, JSON.stringify(ids));
});

test('a worker that loads the module first and ends leaves nothing of its thread behind', () => {
  // Under the sanitizers the child looks for leaks as it exits (node itself leaves none on this path).
  const env = process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS}:detect_leaks=1` } : {};
  const r = runScript(`
const { Worker } = require('node:worker_threads');
const worker = new Worker('require(process.env.MODULE);', { eval: true });
worker.on('exit', (code) => {
  require(process.env.MODULE);
  console.log(code);
});
`, { env });
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), '0');
});
