'use strict';
// No JavaScript call may crash the process: every method and accessor of every class is called with
// each other class's instance and with a plain object made from its prototype as receiver (TypeError),
// and with those objects as every argument (anything but a crash). Run in a child process, since a
// failure here is a segmentation fault.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScript } = require('./helper');

const script = `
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
