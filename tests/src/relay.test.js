'use strict';
// examples/relay.js as a user meets it: sources with logins and tokens, upstreams that refuse, stall or
// never answer, RTSP cameras with logins; what it prints, how it tries again, and what the log keeps.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const peers = require('./peers');
const { commandMessage, parseChunks, amfString, amfNumber, amfNull, amfObject } = require('./rtmpclient');

const modulePath = path.resolve(__dirname, '../../build/qvxjs.node');
const examples = path.resolve(__dirname, '../../examples');

// A relay (or server) example in a folder of its own; its lines are kept with the time each arrived.
async function startExample(file, env) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvxjs-relay-'));
  const port = await peers.freePort();
  const child = spawn(process.execPath, [path.join(examples, file)], {
    cwd: dir,
    env: { ...process.env, QVXJS_MODULE: modulePath, PORT: String(port), HOST: '127.0.0.1', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const lines = [];
  let partial = '';
  const take = (chunk) => {
    output += chunk;
    partial += chunk;
    const parts = partial.split('\n');
    partial = parts.pop();
    for (const text of parts) lines.push({ at: Date.now(), text });
  };
  child.stdout.on('data', take);
  child.stderr.on('data', take);
  return {
    port,
    dir,
    lines,
    get output() { return output; },
    log() {
      try {
        return fs.readFileSync(path.join(dir, 'log', 'qvxjs.log'), 'utf8');
      } catch {
        return '';
      }
    },
    // Waits until the output has count lines matching re.
    async waitFor(re, what, timeoutMs = 20000, count = 1) {
      const end = Date.now() + timeoutMs;
      while (lines.filter((l) => re.test(l.text)).length < count) {
        if (Date.now() > end || child.exitCode !== null) assert.fail(`${what}; it said:\n${output}`);
        await peers.sleep(50);
      }
      return lines.filter((l) => re.test(l.text));
    },
    async stop() {
      await peers.stopChild(child);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// ---- a small upstream that asks for an Adobe-style login ----

// The AMF0 values of a command message (numbers, booleans, strings, objects, null and undefined).
function decodeAmf0(buffer) {
  let at = 0;
  const value = () => {
    const marker = buffer[at++];
    switch (marker) {
      case 0x00: at += 8; return buffer.readDoubleBE(at - 8);
      case 0x01: return buffer[at++] !== 0;
      case 0x02: { const n = buffer.readUInt16BE(at); at += 2 + n; return buffer.toString('utf8', at - n, at); }
      case 0x03: case 0x08: {
        if (marker === 0x08) at += 4;
        const object = {};
        for (;;) {
          const n = buffer.readUInt16BE(at);
          at += 2;
          if (n === 0 && buffer[at] === 0x09) { at += 1; return object; }
          const key = buffer.toString('utf8', at, at + n);
          at += n;
          object[key] = value();
        }
      }
      case 0x05: return null;
      case 0x06: return undefined;
      default: throw new Error(`AMF0 marker ${marker}`);
    }
  };
  const values = [];
  while (at < buffer.length) values.push(value());
  return values;
}

const md5 = (text) => crypto.createHash('md5').update(text).digest('base64');

// Answers each connect by the login it carries (the application's query), as servers that ask for an
// Adobe-style login do; a verified one is accepted and its play started. connects: what arrived.
async function startAdobeUpstream(user, password) {
  const salt = 'c2FsdA', challenge = 'Y2hhbGxlbmdl', opaque = 'b3BhcXVl';
  const connects = [];
  const sockets = new Set();
  const send = (socket, values, streamId = 0, csid = 3) => socket.write(commandMessage(Buffer.concat(values), streamId, csid));
  const refuse = (socket, description) => {
    send(socket, [amfString('_error'), amfNumber(1), amfNull(),
      amfObject({ level: 'error', code: 'NetConnection.Connect.Rejected', description })]);
    setTimeout(() => socket.end(), 50);  // not a wait: this peer hangs up a moment after its refusal
  };
  const onCommand = (socket, [name, transaction, object], rest) => {
    if (name === 'connect') {
      const app = String(object.app || '');
      const query = new URLSearchParams(app.includes('?') ? app.slice(app.indexOf('?') + 1) : '');
      const entry = { at: Date.now(), app, tcUrl: String(object.tcUrl || ''), verdict: '' };
      connects.push(entry);
      if (query.get('authmod') !== 'adobe') {
        entry.verdict = 'asked';
        return refuse(socket, '[ AccessManager.Reject ] : [ code=403 need auth; authmod=adobe ] : ');
      }
      if (query.get('user') !== user) {
        entry.verdict = 'nosuchuser';
        return refuse(socket, '[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=nosuchuser&opaque=' + opaque);
      }
      if (!query.get('response')) {
        entry.verdict = 'challenged';
        return refuse(socket, `[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=needauth&user=${user}` +
          `&salt=${salt}&challenge=${challenge}&opaque=${opaque}`);
      }
      const expected = md5(md5(user + salt + password) + opaque + query.get('challenge'));
      if (query.get('response') !== expected || query.get('opaque') !== opaque) {
        entry.verdict = 'authfailed';
        return refuse(socket, '[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=authfailed&opaque=' + opaque);
      }
      entry.verdict = 'accepted';
      return send(socket, [amfString('_result'), amfNumber(1), amfObject({ fmsVer: 'FMS/3,5,7,7009', capabilities: 31 }),
        amfObject({ level: 'status', code: 'NetConnection.Connect.Success', description: 'Connection succeeded.' })]);
    }
    if (name === 'createStream')
      return send(socket, [amfString('_result'), amfNumber(transaction), amfNull(), amfNumber(1)]);
    if (name === 'play')
      return send(socket, [amfString('onStatus'), amfNumber(0), amfNull(),
        amfObject({ level: 'status', code: 'NetStream.Play.Start', description: `Started playing ${rest[0]}.` })], 1, 8);
    return undefined;
  };
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    let buffer = Buffer.alloc(0);
    let phase = 0;
    const state = { rest: Buffer.alloc(0), streams: new Map(), chunkSize: 128 };
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (phase === 0 && buffer.length >= 1537) {
        const s1 = crypto.randomBytes(1536);
        s1.fill(0, 0, 8);  // the plain handshake: no version, no digest
        socket.write(Buffer.concat([Buffer.from([3]), s1, buffer.subarray(1, 1537)]));
        buffer = buffer.subarray(1537);
        phase = 1;
      }
      if (phase === 1 && buffer.length >= 1536) {
        buffer = buffer.subarray(1536);
        phase = 2;
      }
      if (phase === 2 && buffer.length > 0) {
        const bytes = buffer;
        buffer = Buffer.alloc(0);
        for (const message of parseChunks(state, bytes)) {
          if (message.typeId !== 20) continue;
          const values = decodeAmf0(message.payload);
          onCommand(socket, values, values.slice(3));
        }
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    connects,
    stop: () => new Promise((resolve) => {
      for (const socket of sockets) socket.destroy();
      server.close(resolve);
    }),
  };
}

// Every line the relay printed about a failure says why, once: no "closed: success" after a failed
// connect, no bare code, no text broken over two lines.
function assertReasonsInWords(output) {
  assert.doesNotMatch(output, /closed: success/, output);
  assert.doesNotMatch(output, /^\s*\]\s*$/m, `no stray "]" line:\n${output}`);
  for (const line of output.split('\n').filter((l) => /pulling again/.test(l)))
    assert.match(line, /: [a-z].*; pulling again in [\d.]+ s/i, `a reason before the pause: ${line}`);
}

test('relay.js pulls from nginx with a login and a token in SOURCE, and nothing prints or logs them', async (t) => {
  const nginx = await peers.startNginx();
  if (!nginx || !peers.hasTool('ffmpeg') || !peers.hasTool('ffprobe')) {
    if (nginx) await nginx.stop();
    return t.skip('nginx, ffmpeg or ffprobe missing');
  }
  const publisher = peers.startPublisher(`rtmp://127.0.0.1:${nginx.port}/live/src`);
  const relay = await startExample('relay.js', { RETRY_MS: '300',
    SOURCE: `rtmp://alice:s3cret@127.0.0.1:${nginx.port}/live/src?token=t0ken` });
  try {
    await relay.waitFor(/-> live\/edge/, 'the pull starts');
    const probe = await peers.probeFrames(`rtmp://127.0.0.1:${relay.port}/live/edge`, 5);
    assert.ok(probe.ok && probe.frames >= 5, relay.output);
    assert.match(relay.output, new RegExp(`rtmp://\\*\\*\\*@127\\.0\\.0\\.1:${nginx.port}/live/src\\?token=\\*\\*\\* -> live/edge`));
    for (const secret of ['s3cret', 't0ken', 'alice']) {
      assert.doesNotMatch(relay.output, new RegExp(secret), `printed: ${secret}`);
      assert.doesNotMatch(relay.log(), new RegExp(secret), `logged: ${secret}`);
    }
  } finally {
    await relay.stop();
    if (publisher) await publisher.stop();
    await nginx.stop();
  }
});

test('relay.js answers an upstream that asks for an Adobe-style login; a refused login waits longer each time', async () => {
  {
    const upstream = await startAdobeUpstream('alice', 's3:cr@t');
    const relay = await startExample('relay.js', { RETRY_MS: '200',
      SOURCE: `rtmp://alice:${encodeURIComponent('s3:cr@t')}@127.0.0.1:${upstream.port}/live/cam` });
    try {
      await relay.waitFor(/-> live\/edge/, 'the login is answered and the pull starts');
      assert.deepStrictEqual(upstream.connects.map((c) => c.verdict), ['asked', 'challenged', 'accepted']);
      assert.strictEqual(upstream.connects[0].app, 'live');
      assert.strictEqual(upstream.connects[1].app, 'live?authmod=adobe&user=alice');
      for (const connect of upstream.connects)
        assert.doesNotMatch(connect.tcUrl + connect.app, /s3|cr@t|alice:/, 'the password never goes upstream in the clear');
      assertReasonsInWords(relay.output);
      assert.doesNotMatch(relay.output + relay.log(), /s3:cr@t|s3%3Acr%40t/);
    } finally {
      await relay.stop();
      await upstream.stop();
    }
  }
  {
    const upstream = await startAdobeUpstream('alice', 'right');
    const relay = await startExample('relay.js', { RETRY_MS: '200',
      SOURCE: `rtmp://alice:wr0ngpass@127.0.0.1:${upstream.port}/live/cam` });
    try {
      const refused = await relay.waitFor(/refused the login/, 'three refused logins', 20000, 3);
      assert.match(refused[0].text, /wrong user name or password\); pulling again in 0\.4 s \(longer after each refusal/);
      assert.match(refused[1].text, /pulling again in 0\.8 s/);
      assert.match(refused[2].text, /pulling again in 1\.6 s/);
      // Each round of asking starts later than the one before, by the doubled wait.
      const rounds = upstream.connects.filter((c) => c.verdict === 'asked').map((c) => c.at);
      assert.ok(rounds.length >= 3, JSON.stringify(upstream.connects));
      assert.ok(rounds[2] - rounds[1] >= 700, `waits grow: ${rounds}`);
      assert.ok(rounds[1] - rounds[0] >= 350, `waits grow: ${rounds}`);
      assert.doesNotMatch(relay.output + relay.log(), /wr0ngpass/);
      assert.match(relay.log(), /\] the upstream refused the connect: NetConnection\.Connect\.Rejected/);
    } finally {
      await relay.stop();
      await upstream.stop();
    }
  }
});

test('relay.js says once, in words, why a pull failed: refused, unknown host, silent peer, no stream, wrong application', async (t) => {
  const nginx = await peers.startNginx();
  // A peer that takes the connection and answers nothing (the RTMP handshake waits for ever).
  const held = new Set();
  const silent = net.createServer((socket) => {
    held.add(socket);
    socket.on('error', () => {});
  });
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  const closed = await peers.freePort();
  const ours = await startExample('server.js', {});
  const cases = [
    [`rtmp://alice:s3cret@127.0.0.1:${closed}/live/cam`, /cannot connect: connection refused/],
    ['rtmp://nonexistent.invalid/live/cam', /cannot connect: cannot resolve host "nonexistent\.invalid"/],
    [`rtmp://127.0.0.1:${silent.address().port}/live/cam`, /cannot connect: no answer within 1 s/],
    [`rtmp://127.0.0.1:${ours.port}/live/nobody`, /the upstream has no such stream \(NetStream\.Play\.StreamNotFound/],
  ];
  if (nginx)
    cases.push([`rtmp://127.0.0.1:${nginx.port}/nosuchapp/cam`, /closed the connection without answering the connect/]);
  else t.diagnostic('nginx missing: its case is left out');
  try {
    await ours.waitFor(/listening/, 'our server starts');
    for (const [source, reason] of cases) {
      const relay = await startExample('relay.js', { SOURCE: source, RETRY_MS: '300', CONNECT_TIMEOUT: '1' });
      try {
        const started = Date.now();
        const failed = await relay.waitFor(/pulling again/, `${source}: two failed pulls`, 15000, 2);
        assert.match(failed[0].text, reason, relay.output);
        if (/no answer/.test(String(reason)))
          assert.ok(failed[0].at - started < 5000, 'left at the connect deadline, not after 300 s');
        assert.doesNotMatch(relay.output, /-> live\/edge/, relay.output);
        assertReasonsInWords(relay.output);
        assert.doesNotMatch(relay.output + relay.log(), /s3cret/);
      } finally {
        await relay.stop();
      }
    }
  } finally {
    await ours.stop();
    for (const socket of held) socket.destroy();
    await new Promise((resolve) => silent.close(resolve));
    if (nginx) await nginx.stop();
  }
});

test('relay.js: a frozen nginx is left at the idle bound and the connect deadline, and pulled again once it is back', async (t) => {
  const nginx = await peers.startNginx();
  if (!nginx || !peers.hasTool('ffmpeg')) {
    if (nginx) await nginx.stop();
    return t.skip('nginx or ffmpeg missing');
  }
  const publisher = peers.startPublisher(`rtmp://127.0.0.1:${nginx.port}/live/src`);
  const relay = await startExample('relay.js', { RETRY_MS: '300', CONNECT_TIMEOUT: '1', IDLE_TIMEOUT: '1',
    SOURCE: `rtmp://127.0.0.1:${nginx.port}/live/src` });
  try {
    await relay.waitFor(/-> live\/edge/, 'the first pull');
    nginx.suspend();
    // The manager checks every 5 s: the stalled pull goes within one check of the bound.
    await relay.waitFor(/nothing received for 1 s; pulling again/, 'the stalled pull is dropped', 12000);
    await relay.waitFor(/no answer within 1 s; pulling again/, 'the next connect is left at its deadline', 8000);
    nginx.resume();
    await relay.waitFor(/-> live\/edge/, 'pulled again', 20000, 2);
    assertReasonsInWords(relay.output);
  } finally {
    nginx.resume();
    await relay.stop();
    if (publisher) await publisher.stop();
    await nginx.stop();
  }
});

// nginx asks an HTTP hook before each play (on_play) and every second while one plays (on_update), and
// closes the connection when the hook answers 403: a refused play looks like an upstream that hangs up.
test('relay.js: an upstream that hangs up before any media is tried later each time; one that hangs up after media is not', async (t) => {
  const hooks = { play: 403, updatePlay: 200, plays: [] };
  const hook = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      const call = new URLSearchParams(body).get('call');
      if (call === 'play') hooks.plays.push(Date.now());
      response.statusCode = call === 'play' ? hooks.play : call === 'update_play' ? hooks.updatePlay : 200;
      response.end();
    });
  });
  await new Promise((resolve) => hook.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${hook.address().port}`;
  const nginx = await peers.startNginx({ live: [`on_play ${url}/play;`, `on_update ${url}/update;`,
    'notify_update_timeout 1s;'] });
  if (!nginx || !peers.hasTool('ffmpeg') || !peers.hasTool('ffprobe')) {
    if (nginx) await nginx.stop();
    hook.close();
    return t.skip('nginx, ffmpeg or ffprobe missing');
  }
  const publisher = peers.startPublisher(`rtmp://127.0.0.1:${nginx.port}/live/src`);
  const relay = await startExample('relay.js', { RETRY_MS: '200',
    SOURCE: `rtmp://127.0.0.1:${nginx.port}/live/src?token=t0ken` });
  const hungUp = /connection closed: the upstream closed the connection before sending any media \(it may have refused the stream\); pulling again in/;
  try {
    const refused = await relay.waitFor(hungUp, 'three refused plays', 20000, 3);
    assert.match(refused[0].text, /pulling again in 0\.4 s \(longer after each refusal, up to 5 min\)$/);
    assert.match(refused[1].text, /pulling again in 0\.8 s/);
    assert.match(refused[2].text, /pulling again in 1\.6 s/);
    assert.ok(hooks.plays[2] - hooks.plays[1] >= 700, `the waits grow: ${hooks.plays}`);

    // Allowed, the pull brings media; then nginx hangs up on it: a lost source, pulled again at once.
    hooks.play = 200;
    await relay.waitFor(/-> live\/edge/, 'the pull starts', 20000);
    const probe = await peers.probeFrames(`rtmp://127.0.0.1:${relay.port}/live/edge`, 25);
    assert.ok(probe.ok && probe.frames >= 25, relay.output);
    hooks.play = 403;
    hooks.updatePlay = 403;
    const lost = await relay.waitFor(/connection closed: the upstream closed the connection; pulling again in 0\.2 s$/,
      'a pull that brought media is lost', 10000);
    // Media came: the next refusal waits the first doubled wait again.
    const again = (await relay.waitFor(hungUp, 'refused again', 10000, 4))[3];
    assert.ok(again.at > lost[0].at, relay.output);
    assert.match(again.text, /pulling again in 0\.4 s/);
    assertReasonsInWords(relay.output);
    assert.doesNotMatch(relay.output, /t0ken/);
  } finally {
    await relay.stop();
    if (publisher) await publisher.stop();
    await nginx.stop();
    hook.close();
  }
});

test('relay.js with an RTSP camera: a wrong password waits longer each time, a stalled camera says why on one line', async (t) => {
  const camera = await peers.startRtspServer({ auth: 'alice:s3cret' });
  if (!camera) return t.skip('GStreamer RTSP server missing');
  try {
    const wrong = await startExample('relay.js', { RETRY_MS: '200',
      RTSP: `rtsp://alice:wr0ng@127.0.0.1:${camera.port}/test?token=t0ken` });
    try {
      const refused = await wrong.waitFor(/refused the login/, 'three refused logins', 20000, 3);
      assert.match(refused[0].text, /the camera refused the login \(401 Unauthorized\); pulling again in 0\.4 s/);
      assert.match(refused[1].text, /pulling again in 0\.8 s/);
      assert.match(refused[2].text, /pulling again in 1\.6 s/);
      assert.ok(refused[2].at - refused[1].at >= 700, 'the waits grow');
      assert.match(wrong.log(), /\[RTSPConn:\d+\]\[error!\]:\[\d+[A-Za-z0-9]{8}\] RTSP Kernel: 401 Unauthorized/);
      for (const secret of ['wr0ng', 't0ken']) assert.doesNotMatch(wrong.output + wrong.log(), new RegExp(secret));
    } finally {
      await wrong.stop();
    }

    const right = await startExample('relay.js', { RETRY_MS: '300', IDLE_TIMEOUT: '2',
      RTSP: `rtsp://alice:s3cret@127.0.0.1:${camera.port}/test` });
    try {
      await right.waitFor(/-> live\/camera/, 'the ingest starts');
      camera.suspend();
      const ended = await right.waitFor(/the ingest ended/, 'the stalled ingest ends', 15000);
      camera.resume();
      assert.match(ended[0].text, /the ingest ended: No data received for 2 seconds; pulling again in 0\.3 s$/);
      await right.waitFor(/-> live\/camera/, 'ingested again', 20000, 2);
      assertReasonsInWords(right.output);
      assert.match(right.log(), /\] RTSP Kernel: \[URL:"rtsp:\/\/\*\*\*@127\.0\.0\.1:\d+\/test"\]: No data received/);
      assert.match(right.log(), /ingest closed \(line \d+, code \d+\)/);
      assert.doesNotMatch(right.output + right.log(), /s3cret/);
    } finally {
      camera.resume();
      await right.stop();
    }
  } finally {
    await camera.stop();
  }
});

test('relay.js says an RTSP source whose host does not resolve cannot be resolved, and tries again', async () => {
  const relay = await startExample('relay.js', { RETRY_MS: '300', RTSP: 'rtsp://nonexistent.invalid/test' });
  try {
    const failed = await relay.waitFor(/pulling again/, 'two failed ingests', 15000, 2);
    assert.match(failed[0].text, /ingest +rtsp:\/\/nonexistent\.invalid\/test: cannot ingest: Cannot resolve host "nonexistent\.invalid"(: [^;]+)?; pulling again in 0\.3 s$/);
    assertReasonsInWords(relay.output);
    assert.match(relay.log(), /\] RTSP Kernel: Cannot resolve host "nonexistent\.invalid"/);
  } finally {
    await relay.stop();
  }
});
