'use strict';
// What an application sees when it requires the module.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { load } = require('./helper');

const qvx = load();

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
