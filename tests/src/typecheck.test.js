'use strict';
// No JavaScript call may crash the process: every method and accessor of every class is called with
// each other class's instance and with a plain object made from its prototype as receiver (TypeError),
// and with those objects as every argument (anything but a crash). Run in a child process, since a
// failure here is a segmentation fault.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScript, load } = require('./helper');

// The instances of every class, made fresh for each call.
const prelude = `
  const assert = require('node:assert');
  const qvx = require(process.env.MODULE);
  const serverOptions = qvx.createRTMPOptions(true);
  serverOptions.rtmpHost = '127.0.0.1';
  serverOptions.rtmpPort = 0;
  const pool = new qvx.PublishPool(false, {});
  const instances = {
    RTMPOptions: () => qvx.createRTMPOptions(true),
    RTMPServer: () => qvx.createRTMPServer(serverOptions),
    RTMPClient: () => new qvx.RTMPClient('c1'),
    Application: () => qvx.createApplication('typed'),
    RTMPCall: () => new qvx.RTMPCall(),
    RTMPConnector: () => qvx.createRTMPConnector(qvx.createRTMPOptions()),
    RTSPConnector: () => qvx.createRTSPConnector({}),
    NetConnection: () => new qvx.NetConnection('n1'),
    RTSPConnection: () => new qvx.RTSPConnection('r1'),
    PublishPool: () => new qvx.PublishPool(false, {}),
    PublishPipe: () => new qvx.PublishPipe('pipe', pool),
  };
  const names = Object.keys(instances);
`;

const script = prelude + `
  // Objects that are not what they claim: another class's instance, with or without that class's
  // prototype put in place, and a plain object made from the prototype.
  const foreign = (cls) => {
    const out = [];
    for (const other of names) {
      if (other === cls) continue;
      out.push([other, instances[other]()]);
      out.push([other + ' as ' + cls, Object.setPrototypeOf(instances[other](), qvx[cls].prototype)]);
    }
    out.push(['Object.create(' + cls + '.prototype)', Object.create(qvx[cls].prototype)]);
    return out;
  };
  const failures = [];
  let calls = 0;
  const expectTypeError = (what, fn) => {
    calls++;
    try {
      fn();
      failures.push(what + ': no error');
    } catch (error) {
      if (!(error instanceof TypeError)) failures.push(what + ': ' + error);
    }
  };
  const survive = (fn) => {
    calls++;
    try { fn(); } catch (_) {}
  };
  for (const cls of names) {
    const proto = qvx[cls].prototype;
    const members = Object.getOwnPropertyNames(proto).filter((n) => n !== 'constructor');
    assert(members.length > 0, cls);
    const impostors = foreign(cls);
    for (const name of members) {
      const d = Object.getOwnPropertyDescriptor(proto, name);
      for (const [label, receiver] of impostors) {
        const what = cls + '.' + name + ' on ' + label;
        if (typeof d.value === 'function') expectTypeError(what, () => d.value.call(receiver, () => {}, () => {}));
        if (d.get) expectTypeError(what + ' (get)', () => d.get.call(receiver));
        if (d.set) expectTypeError(what + ' (set)', () => d.set.call(receiver, 1));
      }
      // Class-typed arguments: the real receiver with impostors in every position.
      if (typeof d.value === 'function') {
        for (const [, argument] of impostors.concat(foreign(names[(names.indexOf(cls) + 1) % names.length]))) {
          const receiver = instances[cls]();
          for (let at = 0; at < 4; at++) {
            const args = [() => {}, () => {}, () => {}, () => {}];
            args[at] = argument;
            survive(() => d.value.apply(receiver, args));
          }
        }
      }
    }
    // Constructors and factories given impostors.
    for (const [, argument] of foreign('RTMPOptions').concat(foreign(cls))) {
      survive(() => new qvx[cls](argument, argument));
    }
  }
  for (const factory of ['createRTMPServer', 'createRTMPConnector', 'createRTSPConnector', 'createApplication'])
    for (const [label, argument] of foreign('RTMPOptions'))
      if (factory !== 'createRTSPConnector' && factory !== 'createApplication')
        expectTypeError(factory + ' with ' + label, () => qvx[factory](argument));
  for (const [label, argument] of foreign('RTMPOptions'))
    for (const cls of ['RTMPServer', 'RTMPConnector'])
      expectTypeError('new ' + cls + ' with ' + label, () => new qvx[cls](argument));
  console.log(JSON.stringify({ calls, failures }));
  process.exit(0);
`;

test('every method and accessor refuses a receiver of another class; no argument crashes the process', () => {
  const result = runScript(script, { timeoutMs: 60000 });
  assert.equal(result.signal, null, `the process died of ${result.signal}\n${result.stderr.slice(-2000)}`);
  assert.equal(result.status, 0, result.stderr.slice(-2000));
  const { calls, failures } = JSON.parse(result.stdout.trim().split('\n').pop());
  assert.ok(calls > 1000, `${calls} calls`);
  assert.deepEqual(failures, []);
});

// JavaScript runs inside native calls (getters, Proxy traps, instanceof, callbacks) and may throw: that
// is the call's exception, never an end of the process ("terminate called after throwing").
const hostileScript = prelude + `
  const revoked = () => { const r = Proxy.revocable({}, {}); r.revoke(); return r.proxy; };
  const trap = (name) => new Proxy({}, { [name]() { throw new Error(name + ' trap'); } });
  const hostiles = [
    ['a revoked Proxy', revoked],
    ['a Proxy whose getPrototypeOf throws', () => trap('getPrototypeOf')],
    ['a Proxy whose get throws', () => trap('get')],
    ['a Proxy whose has throws', () => trap('has')],
    ['a Proxy whose ownKeys throws', () => trap('ownKeys')],
    ['a Proxy whose getOwnPropertyDescriptor throws', () => trap('getOwnPropertyDescriptor')],
    ['an object whose every getter throws', () => new Proxy({ name: 'x', args: [], type: 9, metadata: {} },
      { get(target, key) { if (typeof key === 'string') throw new Error('getter ' + key); return target[key]; } })],
    ['a function whose call throws', () => new Proxy(function () {}, { apply() { throw new Error('apply trap'); } })],
    ['a revoked function Proxy', () => { const r = Proxy.revocable(function () {}, {}); r.revoke(); return r.proxy; }],
  ];
  // enumClients and enumConnections report a throwing callback as uncaught, by design.
  process.on('uncaughtException', () => {});
  let calls = 0;
  const outcomes = {};
  const attempt = (what, fn) => {
    calls++;
    try { fn(); outcomes[what] = 'returned'; } catch (error) { outcomes[what] = String(error && error.message); }
  };
  for (const cls of names) {
    const proto = qvx[cls].prototype;
    for (const name of Object.getOwnPropertyNames(proto).filter((n) => n !== 'constructor')) {
      const d = Object.getOwnPropertyDescriptor(proto, name);
      for (const [label, make] of hostiles) {
        if (d.set) attempt(cls + '.' + name + ' = ' + label, () => d.set.call(instances[cls](), make()));
        if (typeof d.value !== 'function') continue;
        for (let at = 0; at < 3; at++) {
          // The other arguments are what most methods take: a call, a client, a callback.
          const args = [new qvx.RTMPCall(), new qvx.RTMPClient('c' + at), () => {}];
          args[at] = make();
          attempt(cls + '.' + name + '(' + label + ' at ' + at + ')', () => d.value.apply(instances[cls](), args));
        }
      }
    }
    for (const [label, make] of hostiles)
      attempt('new ' + cls + '(' + label + ')', () => new qvx[cls](make(), make()));
  }
  for (const factory of Object.keys(qvx).filter((k) => typeof qvx[k] === 'function' && /^(create|get|stat)/.test(k)))
    for (const [label, make] of hostiles)
      attempt(factory + '(' + label + ')', () => qvx[factory](make(), make()));
  // The calls of the report: each throws what the JavaScript threw.
  const app = qvx.createApplication('live');
  const named = {
    'server.register(revoked)': () => qvx.createRTMPServer(serverOptions).register(revoked()),
    'app.accept(revoked, revoked)': () => app.accept(revoked(), revoked()),
    'app.accept(new RTMPCall(), revoked)': () => app.accept(new qvx.RTMPCall(), revoked()),
    'server.register(getPrototypeOf trap)': () => qvx.createRTMPServer(serverOptions).register(trap('getPrototypeOf')),
  };
  for (const [what, fn] of Object.entries(named)) attempt(what, fn);
  console.log(JSON.stringify({ calls, named: Object.fromEntries(Object.keys(named).map((k) => [k, outcomes[k]])) }));
  process.exit(0);
`;

test('JavaScript that throws inside a native call is that call\'s exception, for every method and constructor', () => {
  const result = runScript(hostileScript, { timeoutMs: 60000 });
  assert.equal(result.signal, null, `the process died of ${result.signal}\n${result.stderr.slice(-2000)}`);
  assert.equal(result.status, 0, result.stderr.slice(-2000));
  assert.doesNotMatch(result.stderr, /terminate called/);
  const { calls, named } = JSON.parse(result.stdout.trim().split('\n').pop());
  assert.ok(calls > 1000, `${calls} calls`);
  assert.deepEqual(named, {
    'server.register(revoked)': "Cannot perform 'getPrototypeOf' on a proxy that has been revoked",
    'app.accept(revoked, revoked)': "Cannot perform 'getPrototypeOf' on a proxy that has been revoked",
    'app.accept(new RTMPCall(), revoked)': "Cannot perform 'getPrototypeOf' on a proxy that has been revoked",
    'server.register(getPrototypeOf trap)': 'getPrototypeOf trap',
  });
});

// A name becomes a C string somewhere below: a NUL inside it would name something else ("cam" for
// "cam\0hidden"), so it is refused where it enters.
test('a NUL inside a name, an id, a host or a URL is refused with TypeError', async () => {
  const qvx = load();
  const pool = new qvx.PublishPool(false, {});
  const pipe = pool.createPublishPipe('named');
  const options = qvx.createRTMPOptions(true);
  const connector = qvx.createRTMPConnector(qvx.createRTMPOptions());
  connector.emit = () => {};
  connector.start(() => {});
  const rtsp = qvx.createRTSPConnector({ numOfThreads: 1 });
  rtsp.emit = () => {};
  rtsp.start(() => {});
  try {
    const conn = connector.createConnection();
    const rtspConn = rtsp.createConnection();
    const cases = [
      ['createPublishPipe', () => pool.createPublishPipe('cam\0hidden')],
      ['new PublishPipe', () => new qvx.PublishPipe('cam\0hidden', pool), 'Invalid constructor arguments'],
      ['PublishPool.exists', () => pool.exists('named\0x')],
      ['PublishPool.getPublisherSize', () => pool.getPublisherSize('named\0x')],
      ['createApplication', () => qvx.createApplication('live\0hidden'), 'Invalid application name.'],
      ['new Application', () => new qvx.Application('live\0hidden'), 'Invalid application name.'],
      ['rtmpHost', () => { options.rtmpHost = '127.0.0.1\0.evil'; },
        'Invalid option type arguments: rtmpHost must be a string without NUL'],
      ['mediaFolders', () => { options.mediaFolders = ['media', 'vi\0deo']; },
        'Invalid option type arguments: mediaFolders must be an array of folder names'],
      ['new RTMPClient', () => new qvx.RTMPClient('c1\0x'), 'Invalid client id'],
      ['new NetConnection', () => new qvx.NetConnection('n1\0x'), 'Invalid client id'],
      ['new RTSPConnection', () => new qvx.RTSPConnection('r1\0x'), 'Invalid client id'],
      ['a fed command\'s name', () => pipe.__feed__({ type: 20, name: 'onCue\0x', args: [] })],
      ['NetConnection.__connect__', () => conn.__connect__('rtmp://127.0.0.1\0.evil/live', {}, [], () => {})],
      ['RTSPConnection.__connect__', () => rtspConn.__connect__('rtsp://127.0.0.1\0.evil/x', {}, () => {})],
    ];
    for (const [what, call, message = 'Invalid arguments'] of cases)
      assert.throws(call, { name: 'TypeError', message }, what);
    assert.equal(options.rtmpHost, '0.0.0.0');
    assert.equal(pool.exists('cam'), false, 'no pipe was made under the cut name');
    assert.equal(conn.connected, false);
  } finally {
    connector.close();
    rtsp.close();
    pool.destroy();
  }
});
