'use strict';
// Loads the built module, and runs small scripts against it in child processes (for what must happen in
// a process of its own: exiting, uncaught exceptions, worker threads). Tests that use the native test
// hooks (`_test`) ask for the test module: the same binding with the hooks, which the product lacks.
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const modulePath = process.env.QVXJS_MODULE || path.resolve(__dirname, '../../build/qvxjs.node');
const testModulePath = process.env.QVXJS_TEST_MODULE || path.resolve(__dirname, '../../build/qvxjs_test.node');

function load({ hooks = false } = {}) {
  return require(hooks ? testModulePath : modulePath);
}

// The library that makes names under ".slow.test" slow to look up (tests/support/SlowNames.c), built
// beside the module.
const slowNamesPath = path.join(path.dirname(modulePath), 'libqvx_slownames.so');

// Runs source in a new node process (the module's path is in MODULE; global.gc there with gc; env adds
// to the environment; preload is a library loaded after those already preloaded, such as a sanitizer's
// runtime); returns { status, signal, stdout, stderr }. Killed after timeoutMs.
function runScript(source, { timeoutMs = 20000, cwd, hooks = false, gc = false, env: more = {}, preload } = {}) {
  const env = { ...process.env, ...more, MODULE: hooks ? testModulePath : modulePath };
  if (preload) env.LD_PRELOAD = env.LD_PRELOAD ? `${env.LD_PRELOAD}:${preload}` : preload;
  const args = gc ? ['--expose-gc', '-e', source] : ['-e', source];
  const result = spawnSync(process.execPath, args, { env, cwd, timeout: timeoutMs, encoding: 'utf8' });
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr, error: result.error };
}

// A started server of qvx on 127.0.0.1:port whose application "live" accepts every client; onClient(client,
// call) sees each as it is accepted. Resolves with { server, app }. Scripts in child processes and workers
// require this file by its path for it.
function startAcceptingServer(qvx, port, onClient = () => {}) {
  const options = qvx.createRTMPOptions(true);
  options.rtmpHost = '127.0.0.1';
  options.rtmpPort = port;
  const server = qvx.createRTMPServer(options);
  server.emit = () => {};
  server._internalCallback = (event, info) => server.accept(info, true);
  const app = qvx.createApplication('live');
  app.emit = () => {};
  app._internalCallback = (event, call) => {
    call.client.emit = () => {};
    app.accept(call, call.client, true);
    onClient(call.client, call);
  };
  server.register(app);
  return new Promise((resolve, reject) => server.start((error) => (error ? reject(error) : resolve({ server, app }))));
}

module.exports = { load, modulePath, testModulePath, runScript, slowNamesPath, startAcceptingServer };
