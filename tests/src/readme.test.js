'use strict';
// Every ```js block of README.md runs here as pasted, so that the README and the module cannot drift
// apart. The README's convention: each block runs after the first (which loads the module and gives its
// classes EventEmitter's prototype); they listen on port 1935, push to port 1936, read files from
// /srv/video/ and pull from rtsp://127.0.0.1:8554/test. Those ports and that folder are the only things
// put in; real clients (ffmpeg, ffprobe, nginx, the GStreamer RTSP server) bring and take the streams.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const { modulePath } = require('./helper');
const { freePort, hasTool, peerEnv, startNginx, startRtspServer, startPublisher, probeFrames, stopChild, waitForListening } =
  require('./peers');
const { makeFlv } = require('./flv');

const readme = fs.readFileSync(path.resolve(__dirname, '../../README.md'), 'utf8');
const blocks = [...readme.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((m) => m[1]);

// What each block is, by what it does.
function kindOf(block) {
  if (block.includes('createRTMPServer(')) return 'server';
  if (block.includes('__publishStream__(')) return 'push';
  if (block.includes('createRTSPConnector(')) return 'rtsp';
  if (block.includes('createPublishPipe(')) return 'pool';
  if (block.includes("require('qvxjs')")) return 'setup';
  return 'unknown';
}
const byKind = {};
for (const block of blocks) byKind[kindOf(block)] = block;

// The README's port, folder and URL replaced: { 1935, 1936, 8554 } are the keys of ports.
function filledIn(block, { ports = {}, media } = {}) {
  let text = block;
  for (const [from, to] of Object.entries(ports)) text = text.replaceAll(from, String(to));
  if (media) text = text.replaceAll('/srv/video/', `${media}/`).replaceAll('/srv/video', media);
  return text;
}

// Runs the script in a new folder where require('qvxjs') finds the module under test (the sanitizer
// build's too, through QVXJS_MODULE): { child, output(), exited, waitFor(re), stop() }.
function runScript(script, t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvxjs-readme-'));
  fs.mkdirSync(path.join(dir, 'node_modules', 'qvxjs'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'node_modules', 'qvxjs', 'index.js'),
    `module.exports = require(${JSON.stringify(modulePath)});\n`);
  fs.writeFileSync(path.join(dir, 'app.js'), script);
  const child = spawn(process.execPath, ['app.js'], { cwd: dir, stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal || code)));
  const run = {
    child,
    exited,
    output: () => output,
    async waitFor(pattern, timeoutMs = 15000) {
      const deadline = Date.now() + timeoutMs;
      while (!pattern.test(output)) {
        if (Date.now() > deadline || child.exitCode !== null || child.signalCode !== null)
          throw new Error(`never printed ${pattern}: ${output}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    // The exit status (or signal); 'still running' after timeoutMs.
    ended(timeoutMs = 20000) {
      return Promise.race([exited, new Promise((r) => setTimeout(() => r('still running'), timeoutMs).unref())]);
    },
    async stop() {
      await stopChild(child);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  t.after(() => run.stop());
  return run;
}

// ffprobe's frames of url, tried again while the stream is not there yet (a publisher just started):
// { ok, frames, ... } of the last try.
async function framesOf(url, frames = 10, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const seen = await probeFrames(url, frames);
    if ((seen.ok && seen.frames >= frames) || Date.now() > deadline) return seen;
    await new Promise((r) => setTimeout(r, 200));
  }
}

// A block that needs a stream first runs when the test writes a line to the script's input.
function onInput(block) {
  return `process.stdin.once('data', () => {\n${block}\n});\n`;
}

test('the README has the blocks this test runs, and no other', () => {
  assert.deepStrictEqual(blocks.map(kindOf), ['setup', 'server', 'push', 'rtsp', 'pool'],
    'a new block of README.md needs its run here');
});

test('README: the first block loads the module and gives its classes EventEmitter\'s prototype', async (t) => {
  const run = runScript(`${byKind.setup}\nconsole.log(typeof qvx.createRTMPServer, ` +
    'qvx.createRTMPServer(qvx.createRTMPOptions(true)) instanceof EventEmitter);\n', t);
  assert.strictEqual(await run.ended(), 0, run.output());
  assert.strictEqual(run.output(), 'function true\n');
});

test('README: the server serves ffmpeg\'s publish live and a file of its folder, and tells a failed play', async (t) => {
  for (const tool of ['ffmpeg', 'ffprobe', 'rtmpdump'])
    if (!hasTool(tool)) return t.skip(`${tool} missing`);
  const sample = makeFlv({ seconds: 2 });
  t.after(() => fs.rmSync(sample.dir, { recursive: true, force: true }));
  const port = await freePort();
  const run = runScript(`${byKind.setup}\n${filledIn(byKind.server, { ports: { 1935: port }, media: sample.dir })}`, t);
  assert.ok(await waitForListening(port), run.output());

  const file = await framesOf(`rtmp://127.0.0.1:${port}/vod/sample`, 10);
  assert.ok(file.ok && file.frames >= 10, `${JSON.stringify(file)} ${run.output()}`);
  // A play that fails is answered with its status at once, not left waiting.
  fs.writeFileSync(path.join(sample.dir, 'empty.flv'), '');
  for (const [name, code] of [['nosuch', 'NetStream.Play.StreamNotFound'], ['empty', 'NetStream.Play.Failed']]) {
    const dump = spawnSync('rtmpdump', ['-r', `rtmp://127.0.0.1:${port}/vod`, '-y', name, '-o', '/dev/null'],
      { encoding: 'utf8', timeout: 10000, env: peerEnv() });
    assert.match(dump.stderr, new RegExp(`Closing connection: ${code.replaceAll('.', '\\.')}`), `${name}: ${dump.stderr}`);
  }
  // A name holding a newline, a forged line and a colour sequence is printed escaped, on its own line.
  const forged = 'nosuch\nclose 1700000000 closed by the server\x1b[31m';
  spawnSync('rtmpdump', ['-r', `rtmp://127.0.0.1:${port}/vod`, '-y', forged, '-o', '/dev/null'],
    { encoding: 'utf8', timeout: 10000, env: peerEnv() });
  await run.waitFor(/play nosuch\\x0aclose 1700000000 closed by the server\\x1b\[31m: /);
  assert.doesNotMatch(run.output(), /^close 1700000000/m, run.output());
  assert.ok(!run.output().includes('\x1b'), run.output());
  const publisher = startPublisher(`rtmp://127.0.0.1:${port}/live/cam`);
  t.after(() => publisher.stop());
  const live = await framesOf(`rtmp://127.0.0.1:${port}/live/cam`, 10);
  assert.ok(live.ok && live.frames >= 10, `${JSON.stringify(live)} ${run.output()}`);
  assert.strictEqual(run.child.exitCode, null, run.output());
});

test('README: the push block publishes a stream published here on to nginx', async (t) => {
  for (const tool of ['ffmpeg', 'ffprobe'])
    if (!hasTool(tool)) return t.skip(`${tool} missing`);
  const nginx = await startNginx();
  if (!nginx) return t.skip('nginx with its RTMP module missing');
  t.after(() => nginx.stop());
  const port = await freePort();
  const ports = { 1935: port, 1936: nginx.port };
  const run = runScript(`${byKind.setup}\n${filledIn(byKind.server, { ports })}\n${onInput(filledIn(byKind.push, { ports }))}`, t);
  assert.ok(await waitForListening(port), run.output());
  const publisher = startPublisher(`rtmp://127.0.0.1:${port}/live/cam`);
  t.after(() => publisher.stop());
  // live/cam is published here once a player gets its frames.
  const here = await framesOf(`rtmp://127.0.0.1:${port}/live/cam`, 2);
  assert.ok(here.ok && here.frames >= 2, `${JSON.stringify(here)} ${run.output()}`);

  run.child.stdin.write('push\n');
  assert.ok(await nginx.waitForPublish('cam'), `nginx saw no publish of cam: ${run.output()}`);
  const there = await framesOf(`rtmp://127.0.0.1:${nginx.port}/live/cam`, 10);
  assert.ok(there.ok && there.frames >= 10, `${JSON.stringify(there)} ${run.output()}`);
  assert.strictEqual(run.child.exitCode, null, run.output());
});

test('README: the RTSP block pulls the GStreamer test server into the hub as live/camera', async (t) => {
  if (!hasTool('ffprobe')) return t.skip('ffprobe missing');
  const source = await startRtspServer();
  if (!source) return t.skip('the GStreamer RTSP server is missing');
  t.after(() => source.stop());
  const port = await freePort();
  const ports = { 1935: port, 8554: source.port };
  const run = runScript(`${byKind.setup}\n${filledIn(byKind.server, { ports })}\n${filledIn(byKind.rtsp, { ports })}`, t);
  assert.ok(await waitForListening(port), run.output());
  await run.waitFor(/^playing as live\/camera$/m);
  const camera = await framesOf(`rtmp://127.0.0.1:${port}/live/camera`, 10);
  assert.ok(camera.ok && camera.frames >= 10, `${JSON.stringify(camera)} ${run.output()}`);
  assert.strictEqual(run.child.exitCode, null, run.output());
});

// A refused connect is told once, to the block's callback: no "error" event ends the process.
test('README: the RTSP block told of a source that refuses says why in one line, and runs on', async (t) => {
  const closed = await freePort();  // nothing listens there
  const run = runScript(`${byKind.setup}\n${filledIn(byKind.rtsp, { ports: { 8554: closed } })}`, t);
  await run.waitFor(/\S/);
  assert.strictEqual(await run.ended(1000), 'still running', run.output());
  assert.strictEqual(run.output().trim().split('\n').length, 1, run.output());
  assert.doesNotMatch(run.output(), /playing as|Error:|^\s+at /m, run.output());
});

test('README: the PublishPool block feeds a file that players of live/fed get, then lets go', async (t) => {
  for (const tool of ['ffmpeg', 'ffprobe'])
    if (!hasTool(tool)) return t.skip(`${tool} missing`);
  const sample = makeFlv({ seconds: 6 });
  t.after(() => fs.rmSync(sample.dir, { recursive: true, force: true }));
  const port = await freePort();
  const run = runScript(`${byKind.setup}\n${filledIn(byKind.server, { ports: { 1935: port } })}\n` +
    `${filledIn(byKind.pool, { media: sample.dir })}`, t);
  assert.ok(await waitForListening(port), run.output());
  await run.waitFor(/^publishStart fed$/m);
  const fed = await framesOf(`rtmp://127.0.0.1:${port}/live/fed`, 10);
  assert.ok(fed.ok && fed.frames >= 10, `${JSON.stringify(fed)} ${run.output()}`);
  await run.waitFor(/^publishStop fed$/m, 20000);
  assert.strictEqual(run.child.exitCode, null, `the server runs on: ${run.output()}`);
});

// With the pool and no server, nothing keeps the process once the file is fed: it ends by itself.
test('README: the PublishPool block alone ends once its file is fed', async (t) => {
  if (!hasTool('ffmpeg')) return t.skip('ffmpeg missing');
  const sample = makeFlv({ seconds: 1 });
  t.after(() => fs.rmSync(sample.dir, { recursive: true, force: true }));
  const run = runScript(`${byKind.setup}\n${filledIn(byKind.pool, { media: sample.dir })}`, t);
  assert.strictEqual(await run.ended(), 0, run.output());
  assert.match(run.output(), /^publishStart fed\npublishStop fed$/m);
});
