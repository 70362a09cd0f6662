'use strict';
// RTMPOptions: the key table, both kinds' store keys, the setters' type rules and the folder list.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { load } = require('./helper');

const qvx = load({ hooks: true });
const store = (o, key) => qvx._test.storeValue(o, key);

const KEYS = ['maxConn', 'numOfThreads', 'enableIPv6', 'rtmpHost', 'rtmpPort', 'activeCheckInterval', 'reuseAddress',
  'backlog', 'windowSize', 'activeConnTimeout', 'deadConnTimeout', 'acceptInterval', 'acceptTimeout', 'publishId',
  'mediaFolders', 'eofTimes', 'handshakeTimeout', 'maxPlayerLag', 'idlePublisherTimeout', 'connectTimeout',
  'pullIdleTimeout'];

// key, default, value to set, store keys written for a server object, for a connector object.
const TABLE = [
  ['maxConn', 1000, 50, ['OPT_NETCONNMGR_MAXCONNS', 'OPT_NETCONNMGR_OPTCONNS'], ['OPT_NETCONNMGR_MAXCONNS', 'OPT_NETCONNMGR_OPTCONNS']],
  ['numOfThreads', 20, 4, ['OPT_RTMPSERVER_WORKERCOUNT'], ['OPT_RTMPCONNECTOR_WORKERCOUNT']],
  ['enableIPv6', false, true, ['OPT_NWACCEPTOR_ENABLEIPV6'], ['OPT_RTMPCONNECTOR_ENABLEIPV6']],
  ['rtmpHost', '0.0.0.0', '127.0.0.1', ['OPT_NWACCEPTOR_HOST'], []],
  ['rtmpPort', 1935, 19350, ['OPT_NWACCEPTOR_PORT'], ['OPT_NWACCEPTOR_PORT']],
  ['activeCheckInterval', 60, 5, ['OPT_NETCONNMGR_ACINTERVAL'], ['OPT_NETCONNOUTMGR_ACINTERVAL']],
  ['reuseAddress', true, false, ['OPT_NWACCEPTOR_REUSEADDRESS'], ['OPT_NWACCEPTOR_REUSEADDRESS']],
  ['backlog', 0, 128, ['OPT_NWACCEPTOR_BACKLOG'], ['OPT_NWACCEPTOR_BACKLOG']],
  ['windowSize', 48, 96, [], []],
  ['activeConnTimeout', 36000, 100, ['OPT_NETCONNMGR_ACTIVECONNTIMEOUT'], ['OPT_NETCONNOUTMGR_ACTIVECONNTIMEOUT']],
  ['deadConnTimeout', 300, 30, ['OPT_NETCONNMGR_DEADCONNTIMEOUT'], ['OPT_NETCONNOUTMGR_DEADCONNTIMEOUT']],
  ['acceptInterval', 0, 10, ['OPT_NWACCEPTOR_ACCEPTINTERVAL'], ['OPT_NWACCEPTOR_ACCEPTINTERVAL']],
  ['acceptTimeout', 60, 6, ['OPT_NETCONNMGR_ACCEPTTIMEOUT'], ['OPT_NETCONNMGR_ACCEPTTIMEOUT']],
  ['publishId', 0, 3, ['OPT_RTMPSERVER_PUBLISHID'], ['OPT_RTMPCONNECTOR_PUBLISHID']],
  ['eofTimes', 5, 9, ['OPT_NETCONNMGR_EOFTIMES'], ['OPT_NETCONNOUTMGR_EOFTIMES']],
  ['handshakeTimeout', 10, 3, ['OPT_NETCONNMGR_HANDSHAKETIMEOUT'], []],
  ['maxPlayerLag', 10, 4, ['OPT_NETCONNMGR_MAXPLAYERLAG'], []],
  ['idlePublisherTimeout', 30, 0, ['OPT_NETCONNMGR_IDLEPUBLISHERTIMEOUT'], []],
  ['connectTimeout', 10, 4, [], ['OPT_NETCONNOUTMGR_CONNECTTIMEOUT']],
  ['pullIdleTimeout', 30, 0, [], ['OPT_NETCONNOUTMGR_PULLIDLETIMEOUT']],
];
const ALL_STORE_KEYS = [...new Set(TABLE.flatMap((row) => [...row[3], ...row[4]]).concat(['OPT_NETCONNMGR_MEDIAFOLDERS']))];

const CONNECTOR_INITIAL = {
  OPT_RTMPCONNECTOR_WORKERCOUNT: 20, OPT_RTMPCONNECTOR_ENABLEIPV6: false, OPT_RTMPCONNECTOR_PUBLISHID: 0,
  OPT_NETCONNOUTMGR_ACINTERVAL: 60, OPT_NETCONNOUTMGR_DEADCONNTIMEOUT: 300, OPT_NETCONNOUTMGR_ACTIVECONNTIMEOUT: 36000,
  OPT_NETCONNOUTMGR_EOFTIMES: 5, OPT_NETCONNOUTMGR_CONNECTTIMEOUT: 10, OPT_NETCONNOUTMGR_PULLIDLETIMEOUT: 30,
};

function storeSnapshot(o) {
  const out = {};
  for (const k of ALL_STORE_KEYS) {
    const v = store(o, k);
    if (v !== undefined) out[k] = v;
  }
  return out;
}

test('construction: kinds, factories and refused arguments', () => {
  assert.throws(() => qvx.RTMPOptions(), { name: 'TypeError', message: 'Use the new operator to create new RTMPOptions objects' });
  assert.throws(() => new qvx.RTMPOptions('yes'), { name: 'TypeError', message: 'Invalid option type arguments' });
  for (const o of [new qvx.RTMPOptions(), qvx.createRTMPOptions(), qvx.createRTMPOptions('yes'), new qvx.RTMPOptions(false)]) {
    assert.ok(o instanceof qvx.RTMPOptions);
    assert.deepEqual(storeSnapshot(o), CONNECTOR_INITIAL, 'a fresh connector store holds exactly the nine connector keys');
  }
  const server = qvx.createRTMPOptions(true);
  const s = storeSnapshot(server);
  assert.equal(s.OPT_NWACCEPTOR_PORT, 1935);
  assert.equal(s.OPT_NETCONNMGR_MAXCONNS, 1000);
  assert.equal(s.OPT_NETCONNMGR_OPTCONNS, 1000);
  assert.equal(s.OPT_NWACCEPTOR_HOST, '0.0.0.0');
  assert.equal(s.OPT_NWACCEPTOR_REUSEADDRESS, true);
  assert.deepEqual(s.OPT_NETCONNMGR_MEDIAFOLDERS, [process.cwd() + '/video/']);
  assert.equal(Object.keys(s).length, 19);
});

test('every key reads its default and, once set, reads back and writes the store keys of the kind', () => {
  for (const isServer of [true, false]) {
    for (const [key, def, value, serverKeys, connectorKeys] of TABLE) {
      const o = new qvx.RTMPOptions(isServer);
      assert.deepEqual(o[key], def, key);
      const before = storeSnapshot(o);
      o[key] = value;
      assert.deepEqual(o[key], value, key);
      const expected = { ...before };
      for (const k of isServer ? serverKeys : connectorKeys) expected[k] = value;
      assert.deepEqual(storeSnapshot(o), expected, `${key} on a ${isServer ? 'server' : 'connector'} object`);
    }
  }
  assert.deepEqual(KEYS.filter((k) => !(k in qvx.createRTMPOptions())), []);
});

// Every number has a range: a value outside it is refused, never wrapped or left to spin a core.
const RANGES = {
  maxConn: [1, 1000000], numOfThreads: [1, 256], rtmpPort: [0, 65535], activeCheckInterval: [0, 86400],
  backlog: [0, 65535], windowSize: [1, 65535], activeConnTimeout: [0, 31536000], deadConnTimeout: [0, 31536000],
  acceptInterval: [0, 60000], acceptTimeout: [0, 86400], publishId: [0, 2147483647], eofTimes: [0, 255],
  handshakeTimeout: [0, 3600], maxPlayerLag: [0, 3600], idlePublisherTimeout: [0, 3600],
  connectTimeout: [1, 300], pullIdleTimeout: [0, 3600],
};

test('every number has a range: its ends are taken, a value beyond either is a RangeError', () => {
  assert.deepEqual(Object.keys(RANGES).sort(), TABLE.filter(([, def]) => typeof def === 'number').map(([k]) => k).sort());
  for (const isServer of [true, false]) {
    for (const [key, [min, max]] of Object.entries(RANGES)) {
      const o = qvx.createRTMPOptions(isServer);
      const before = storeSnapshot(o);
      const previous = o[key];
      for (const value of [min - 1, max + 1, 2147483647, -2147483648, 4294967295].filter((v) => v < min || v > max)) {
        assert.throws(() => { o[key] = value; },
          { name: 'RangeError', message: `${key} must be an integer from ${min} to ${max}` }, `${key} = ${value}`);
        assert.equal(o[key], previous, `${key} keeps its value`);
        // As for a value of the wrong type, the store keys are written again with the value kept.
        const after = storeSnapshot(o);
        for (const [k, v] of Object.entries(after))
          assert.deepEqual(v, k in before ? before[k] : previous, `${key} = ${value} does not reach ${k}`);
      }
      for (const value of [min, max]) {
        o[key] = value;
        assert.equal(o[key], value, `${key} = ${value}`);
      }
    }
  }
});

test('setter type rules: integers, the port range, booleans from integers, and refusals', () => {
  // key, value, accepted read-back or Error when refused
  const cases = [
    ['backlog', 3000000000, RangeError],
    ['backlog', -1, RangeError],
    ['backlog', 1.5, TypeError],
    ['backlog', '1', TypeError],
    ['backlog', -0, TypeError],
    ['backlog', 4294967296, TypeError],
    ['backlog', NaN, TypeError],
    ['rtmpPort', 0, 0],
    ['rtmpPort', 65535, 65535],
    ['rtmpPort', 70000, RangeError],
    ['rtmpPort', -1, RangeError],
    ['rtmpPort', 3000000000, RangeError],
    ['rtmpPort', '1935', TypeError],
    ['eofTimes', 2147483647, RangeError],
    ['enableIPv6', 1, true],
    ['enableIPv6', 0, false],
    ['enableIPv6', '1', TypeError],
    ['reuseAddress', null, TypeError],
    ['rtmpHost', 5, TypeError],
    ['rtmpHost', 'x'.repeat(300), 'x'.repeat(259)],
    ['rtmpHost', 'é'.repeat(200), 'é'.repeat(129)],
    // Seconds, 0 (off) to an hour.
    ['maxPlayerLag', 0, 0],
    ['maxPlayerLag', 3600, 3600],
    ['maxPlayerLag', 3601, RangeError],
    ['maxPlayerLag', -1, RangeError],
    ['idlePublisherTimeout', 0, 0],
    ['idlePublisherTimeout', 3600, 3600],
    ['idlePublisherTimeout', 4294967295, RangeError],
    ['idlePublisherTimeout', '30', TypeError],
    // The connector's time-outs have ranges: a deadline of 0 would give up at once.
    ['connectTimeout', 1, 1],
    ['connectTimeout', 300, 300],
    ['connectTimeout', 0, RangeError],
    ['connectTimeout', 301, RangeError],
    ['pullIdleTimeout', 0, 0],
    ['pullIdleTimeout', 3600, 3600],
    ['pullIdleTimeout', -1, RangeError],
    ['pullIdleTimeout', 3601, RangeError],
  ];
  for (const [key, value, expected] of cases) {
    const o = qvx.createRTMPOptions(true);
    const previous = o[key];
    if (expected === TypeError) {
      // The error names the option.
      assert.throws(() => { o[key] = value; },
        { name: 'TypeError', message: new RegExp(`^Invalid option type arguments: ${key} must be `) }, `${key} = ${value}`);
      assert.deepEqual(o[key], previous, `${key} keeps its value`);
    } else if (expected === RangeError) {
      assert.throws(() => { o[key] = value; }, { name: 'RangeError' }, `${key} = ${value}`);
      assert.deepEqual(o[key], previous, `${key} keeps its value`);
    } else {
      o[key] = value;
      assert.deepEqual(o[key], expected, `${key} = ${String(value).slice(0, 20)}`);
    }
  }
  const port = qvx.createRTMPOptions(true);
  assert.throws(() => { port.rtmpPort = 70000; });
  assert.equal(store(port, 'OPT_NWACCEPTOR_PORT'), 1935, '70000 never reaches the store as 4464');
  const lag = qvx.createRTMPOptions(true);
  assert.throws(() => { lag.maxPlayerLag = 100000; });
  assert.equal(store(lag, 'OPT_NETCONNMGR_MAXPLAYERLAG'), 10, 'a refused value never reaches the store');
});

// The README's options table says what a fresh object reads back.
test('mediaFolders: the default is video/ of the current folder as an absolute path, as the README says', (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qvxjs-options-'));
  const cwd = process.cwd();
  t.after(() => { process.chdir(cwd); fs.rmSync(tmp, { recursive: true, force: true }); });
  process.chdir(tmp);
  const value = qvx.createRTMPOptions(true).mediaFolders;
  assert.deepEqual(value, [`${fs.realpathSync(tmp)}/video/`]);
  const readme = fs.readFileSync(path.resolve(__dirname, '../../README.md'), 'utf8');
  const row = readme.split('\n').find((line) => line.startsWith('| `mediaFolders` |'));
  const cell = row.split(' | ')[2];
  assert.ok(cell.includes('`video/` of the current folder') && cell.includes('absolute path'), row);
  assert.ok(!cell.includes('`./video/`'), row);
});

test('mediaFolders: relative and absolute names normalised, made when missing; anything but names refused', (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qvxjs-options-'));
  const cwd = process.cwd();
  t.after(() => { process.chdir(cwd); fs.rmSync(tmp, { recursive: true, force: true }); });
  process.chdir(tmp);
  const o = qvx.createRTMPOptions(true);
  const absolute = path.join(tmp, 'data', 'vod');
  fs.mkdirSync(path.join(tmp, 'data'));
  o.mediaFolders = ['media', absolute.replace(/\//g, '\\')];
  assert.deepEqual(o.mediaFolders, [tmp + '/media/', absolute + '/']);
  assert.ok(fs.statSync(path.join(tmp, 'media')).isDirectory());
  assert.ok(fs.statSync(absolute).isDirectory());
  assert.deepEqual(store(o, 'OPT_NETCONNMGR_MEDIAFOLDERS'), o.mediaFolders);

  const read = o.mediaFolders;
  read.push('/elsewhere/');
  assert.notEqual(o.mediaFolders, read, 'each read is a new array');
  assert.equal(o.mediaFolders.length, 2);

  // A list with anything but folder names in it is refused whole, and nothing of it is made; an empty
  // list leaves the folders as they are.
  const refused = { name: 'TypeError', message: 'Invalid option type arguments: mediaFolders must be an array of folder names' };
  for (const value of [[1, 2], ['made-not', 5], [''], [null], ['a\0b'], 'media', { 0: 'media', length: 1 }]) {
    assert.throws(() => { o.mediaFolders = value; }, refused, JSON.stringify(value));
    assert.deepEqual(o.mediaFolders, [tmp + '/media/', absolute + '/']);
  }
  assert.equal(fs.existsSync(path.join(tmp, 'made-not')), false);
  o.mediaFolders = [];
  assert.deepEqual(o.mediaFolders, [tmp + '/media/', absolute + '/']);
  o.mediaFolders = ['trailing/'];
  assert.deepEqual(o.mediaFolders, [tmp + '/trailing/']);
});

test('the kind never changes: a server object started by a connector, a connector object by a server', async () => {
  const net = require('node:net');
  const { freePort } = require('./peers');
  const started = (object) => {
    object.emit = () => {};
    let error;
    object.start((e) => (error = e));
    assert.equal(error, null);
    return object;
  };
  const serverKind = qvx.createRTMPOptions(true);
  serverKind.rtmpHost = '127.0.0.1';
  serverKind.rtmpPort = await freePort();
  const before = storeSnapshot(serverKind);
  const server = started(qvx.createRTMPServer(serverKind));
  const connector = started(qvx.createRTMPConnector(serverKind));
  assert.deepEqual(storeSnapshot(serverKind), before, 'starting either writes nothing into the object');
  serverKind.numOfThreads = 7;
  assert.equal(store(serverKind, 'OPT_RTMPSERVER_WORKERCOUNT'), 7, 'a later set still writes the server keys');
  assert.equal(store(serverKind, 'OPT_RTMPCONNECTOR_WORKERCOUNT'), undefined);

  const connectorKind = qvx.createRTMPOptions(false);
  connectorKind.rtmpHost = '127.0.0.1';
  connectorKind.rtmpPort = await freePort();
  const beforeConnector = storeSnapshot(connectorKind);
  const second = started(qvx.createRTMPServer(connectorKind));
  assert.deepEqual(storeSnapshot(connectorKind), beforeConnector);
  // It serves anyway, where the object says.
  await new Promise((resolve, reject) => {
    const socket = net.connect(connectorKind.rtmpPort, '127.0.0.1', () => { socket.destroy(); resolve(); });
    socket.on('error', reject);
  });
  connector.close();
  server.close();
  second.close();
});
