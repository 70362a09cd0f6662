'use strict';
// Loads the built module with its test hooks, and runs small scripts against it in child processes
// (for what must happen in a process of its own: exiting, uncaught exceptions, worker threads).
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const modulePath = process.env.QVXJS_MODULE || path.resolve(__dirname, '../../build/qvxjs.node');

function load() {
  process.env.QVXJS_TEST_HOOKS = '1';
  return require(modulePath);
}

// Runs source in a new node process (the module's path is in MODULE); returns { status, signal, stdout,
// stderr }. Killed after timeoutMs.
function runScript(source, { timeoutMs = 20000, cwd, hooks = true } = {}) {
  const env = { ...process.env, MODULE: modulePath };
  if (hooks) env.QVXJS_TEST_HOOKS = '1';
  else delete env.QVXJS_TEST_HOOKS;
  const result = spawnSync(process.execPath, ['-e', source], { env, cwd, timeout: timeoutMs, encoding: 'utf8' });
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr, error: result.error };
}

module.exports = { load, modulePath, runScript };
