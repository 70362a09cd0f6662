'use strict';
// What an application sees when it requires the module.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { load, modulePath, runScript } = require('./helper');

const qvx = load({ hooks: true });

test('exports: the registered classes, their factories, statFixedAlloc and version', () => {
  assert.equal(typeof qvx.RTMPOptions, 'function');
  assert.equal(qvx.RTMPOptions.name, 'RTMPOptions');
  assert.equal(typeof qvx.createRTMPOptions, 'function');
  assert.equal(typeof qvx.statFixedAlloc, 'function');
  assert.equal(qvx.version, '4.0.1115');
});

test('version is read-only: assignment is ignored, in strict code too', () => {
  qvx.version = '9.9.9';
  assert.equal(qvx.version, '4.0.1115');
  Reflect.set(qvx, 'version', 'x');
  assert.equal(qvx.version, '4.0.1115');
});

test("require('qvxjs') from an application finds the built module through package.json", (t) => {
  const app = fs.mkdtempSync(path.join(os.tmpdir(), 'qvxjs-app-'));
  t.after(() => fs.rmSync(app, { recursive: true, force: true }));
  fs.mkdirSync(path.join(app, 'node_modules'));
  fs.symlinkSync(path.resolve(__dirname, '../..'), path.join(app, 'node_modules', 'qvxjs'), 'dir');
  const r = spawnSync(process.execPath, ['-e', "console.log(require('qvxjs').version)"],
    { cwd: app, encoding: 'utf8', timeout: 15000 });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), '4.0.1115');
});

test('the product module holds none of the test hooks', () => {
  const r = runScript('console.log(typeof require(process.env.MODULE)._test)');
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'undefined');
  const bytes = fs.readFileSync(modulePath);
  for (const name of ['hubPublisher', 'startExampleServer', 'postBurst', 'roundTripAMF', 'QVXJS_TEST_HOOKS'])
    assert.equal(bytes.includes(name), false, `${name} is in ${modulePath}`);
});

test("loading the module leaves the host thread's priority alone", (t) => {
  const r = spawnSync('nice', ['-n', '7', process.execPath, '-e',
    `const os = require('node:os'); require(${JSON.stringify(require('./helper').modulePath)}); console.log(os.getPriority());`],
    { encoding: 'utf8', timeout: 15000 });
  if (r.error) return t.skip('nice missing');
  assert.equal(r.status, 0, r.stderr);
  // nice adds to whatever the test itself runs at.
  assert.equal(r.stdout.trim(), String(Math.min(19, require('node:os').getPriority() + 7)));
});

test('statFixedAlloc names the binding\'s pools as JavaScript reads them: RPCStub and AMFJSPair', () => {
  // A stub lives while a connect waits for its answer.
  const connector = qvx.createRTMPConnector(qvx.createRTMPOptions());
  connector.emit = () => {};
  connector.start(() => {});
  const conn = connector.createConnection();
  conn.emit = () => {};
  const baseline = qvx.statFixedAlloc().RPCStub || 0;
  conn.__connect__('rtmp://127.0.0.1:9/x', {}, [], () => {});
  const stats = qvx.statFixedAlloc();
  assert.equal(stats.JSRPCStub, undefined);
  assert.equal(stats.RPCStub, baseline + 1);
  connector.close();
  // Pairs live while a conversion runs: a getter of the second argument sees the first one's.
  let during;
  qvx._test.roundTripAMF([{ a: 1 }, { get b() { during = qvx.statFixedAlloc(); return 2; } }], 0);
  assert.ok(during.AMFJSPair >= 1, JSON.stringify(during));
  assert.equal(qvx.statFixedAlloc().AMFJSPair, undefined, 'none left after it');
});
