'use strict';
// examples/push.js as the README shows it: a stream published to our JavaScript server is pushed on to
// another RTMP server (nginx, and a second server of ours), where a player finds it; a new publish
// after the first ended is pushed again.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const { modulePath } = require('./helper');
const peers = require('./peers');

const EXAMPLES = path.resolve(__dirname, '../../examples');

// A node process running one of the examples in a folder of its own, with its output kept.
async function startExample(script, env) {
  const port = await peers.freePort();
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'qvxjs-push-'));
  fs.mkdirSync(path.join(cwd, 'video'));
  const child = spawn(process.execPath, [path.join(EXAMPLES, script)], {
    cwd,
    env: { ...process.env, PORT: String(port), HOST: '127.0.0.1', QVXJS_MODULE: modulePath, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const example = {
    port,
    output: () => output,
    async waitFor(text, timeoutMs = 15000) {
      const end = Date.now() + timeoutMs;
      while (!output.includes(text)) {
        if (child.exitCode !== null) throw new Error(`${script} exited: ${output}`);
        if (Date.now() > end) throw new Error(`timed out waiting for "${text}": ${output}`);
        await peers.sleep(50);
      }
    },
    async stop() {
      await peers.stopChild(child);
      fs.rmSync(cwd, { recursive: true, force: true });
    },
  };
  await example.waitFor('listening on');
  return example;
}

// Publishes to our server's live/NAME until the pushed stream plays from url; checks what plays there.
async function publishAndProbe(pusher, name, url) {
  const publisher = peers.startPublisher(`rtmp://127.0.0.1:${pusher.port}/live/${name}`);
  try {
    await pusher.waitFor(`push     live/${name} -> `);
    const probe = await peers.probeFrames(url, 10);
    assert.ok(probe.ok, `the pushed stream played from ${url}; push.js said: ${pusher.output()}`);
    assert.strictEqual(probe.codec, 'h264');
    assert.strictEqual(probe.width, 320);
    assert.strictEqual(probe.height, 240);
    assert.ok(probe.frames >= 5, `frames: ${probe.frames}`);
  } finally {
    await publisher.stop();
  }
}

test('examples/push.js pushes a published stream to nginx, and again after a new publish', async (t) => {
  const nginx = await peers.startNginx();
  if (!nginx || !peers.hasTool('ffmpeg') || !peers.hasTool('ffprobe')) {
    t.skip('nginx with its RTMP module, ffmpeg or ffprobe missing');
    if (nginx) await nginx.stop();
    return;
  }
  const target = `rtmp://127.0.0.1:${nginx.port}/live/pushed`;
  const pusher = await startExample('push.js', { TARGET: target, NAME: 'cam', RETRY_MS: '300' });
  try {
    await publishAndProbe(pusher, 'cam', target);
    await pusher.waitFor('the stream ended');
    // The next publish of the same name goes out again.
    const before = pusher.output().split(`push     live/cam -> ${target}`).length;
    const again = peers.startPublisher(`rtmp://127.0.0.1:${pusher.port}/live/cam`);
    try {
      const end = Date.now() + 15000;
      while (pusher.output().split(`push     live/cam -> ${target}`).length === before) {
        assert.ok(Date.now() < end, `no second push: ${pusher.output()}`);
        await peers.sleep(50);
      }
      const probe = await peers.probeFrames(target, 10);
      assert.ok(probe.ok, `pushed again; push.js said: ${pusher.output()}`);
    } finally {
      await again.stop();
    }
  } finally {
    await pusher.stop();
    await nginx.stop();
  }
});

test('examples/push.js pushes to a second server of ours', async (t) => {
  if (!peers.hasTool('ffmpeg') || !peers.hasTool('ffprobe')) {
    t.skip('ffmpeg or ffprobe missing');
    return;
  }
  const upstream = await startExample('server.js', {});
  const target = `rtmp://127.0.0.1:${upstream.port}/live/fromjs`;
  const pusher = await startExample('push.js', { TARGET: target, NAME: 'out', RETRY_MS: '300' });
  try {
    await publishAndProbe(pusher, 'out', target);
  } finally {
    await pusher.stop();
    await upstream.stop();
  }
});

test('examples/push.js without TARGET says so and exits 2', async () => {
  const { spawnSync } = require('node:child_process');
  const r = spawnSync(process.execPath, [path.join(EXAMPLES, 'push.js')], {
    env: { ...process.env, QVXJS_MODULE: modulePath, TARGET: '' },
    encoding: 'utf8',
    timeout: 10000,
  });
  assert.strictEqual(r.status, 2, r.stderr);
  assert.match(r.stderr, /TARGET/);
});

// Push requests made in this process against nginx, with the local stream published by ffmpeg to a server
// hosted here (test hook) into the default pool the connector reads.
test('a push of a stream not published here answers ENOTFOUND and publishes nothing there; once published it pushes', async (t) => {
  const nginx = await peers.startNginx();
  if (!nginx || !peers.hasTool('ffmpeg') || !peers.hasTool('ffprobe')) {
    t.skip('nginx with its RTMP module, ffmpeg or ffprobe missing');
    if (nginx) await nginx.stop();
    return;
  }
  const qvx = require('./helper').load({ hooks: true });
  const port = qvx._test.startExampleServer();
  const pool = qvx.getDefaultPublishPool();
  pool._internalCallback = () => {};
  const connector = qvx.createRTMPConnector(qvx.createRTMPOptions(false));
  connector.emit = () => {};
  await new Promise((resolve, reject) => connector.start((e) => (e ? reject(e) : resolve())));
  const conn = connector.createConnection();
  const errors = [];
  conn.emit = (name, error) => errors.push(error && error.message);
  const base = `rtmp://127.0.0.1:${nginx.port}/live`;
  const call = (name, args) => new Promise((resolve) => conn.__call__({ name, args, callback: (answer) => resolve(answer) }));
  const stream = async () => {
    const answer = await call('createStream', [null]);
    const id = answer.args[0];
    await new Promise((resolve) => conn.__createStream__(id, resolve));
    return id;
  };
  const push = (id) => new Promise((resolve) => conn.__publishStream__(id, 'cam', 'cam', [], (e) => resolve(e)));
  let publisher = null;
  try {
    const connected = await new Promise((resolve) => conn.__connect__(base, {}, [], (c, e) => resolve(c && !e && c.name)));
    assert.strictEqual(connected, '_result');
    const early = await push(await stream());
    assert.strictEqual(early && early.message, 'ENOTFOUND');
    // One more round trip: whatever the refused push had sent has reached nginx by its answer.
    await stream();
    assert.strictEqual(await nginx.waitForPublish('cam', 1, 0), false, 'nothing published there');

    publisher = peers.startPublisher(`rtmp://127.0.0.1:${port}/live/cam`);
    const end = Date.now() + 15000;
    while (pool.getPublisherSize('cam') === 0) {
      assert.ok(Date.now() < end, 'the local publish');
      await peers.sleep(20);
    }
    assert.strictEqual(await push(await stream()), null);
    const probe = await peers.probeFrames(`${base}/cam`, 10);
    assert.ok(probe.ok, 'the pushed stream plays there');
    assert.ok(probe.frames >= 5, `frames: ${probe.frames}`);
    assert.deepStrictEqual(errors, []);
  } finally {
    if (publisher) await publisher.stop();
    connector.close();
    qvx._test.stopExampleServer();
    pool.destroy();
    await nginx.stop();
  }
});
