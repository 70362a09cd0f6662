'use strict';
// What a user reads first: the error of a server that cannot listen, the log of a running process, and
// the examples' answers to bad settings.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { modulePath } = require('./helper');
const examples = path.resolve(__dirname, '../../examples');

function tempFolder() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'qvxjs-msg-'));
}

// Two servers on one port, in a process of its own (its log goes to its own folder). While it still
// runs, it reads its log from the file.
test('a server that cannot listen says why in words, and the log has it on disk at once', () => {
  const cwd = tempFolder();
  const source = `
    const qvx = require(${JSON.stringify(modulePath)});
    const fs = require('node:fs');
    const make = (port) => {
      const options = qvx.createRTMPOptions(true);
      options.rtmpHost = '127.0.0.1';
      options.rtmpPort = port;
      options.reuseAddress = false;
      const server = qvx.createRTMPServer(options);
      server.emit = () => {};
      return server;
    };
    const net = require('node:net');
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const port = probe.address().port;
      probe.close(() => {
        const first = make(port);
        let firstError = 'none';
        first.start((error) => (firstError = error ? error.message : null));
        const second = make(port);
        let secondError = 'none';
        second.start((error) => (secondError = error ? error.message : null));
        const log = fs.readFileSync('log/qvxjs.log', 'utf8');
        console.log(JSON.stringify({ firstError, secondError, log }));
        second.close();
        first.close();
        process.exit(0);
      });
    });`;
  const result = spawnSync(process.execPath, ['-e', source], { cwd, encoding: 'utf8', timeout: 30000 });
  fs.rmSync(cwd, { recursive: true, force: true });
  assert.strictEqual(result.status, 0, result.stderr);
  const { firstError, secondError, log } = JSON.parse(result.stdout.trim().split('\n').pop());
  assert.strictEqual(firstError, null);
  assert.match(secondError, /^Failed to start server\[code:5\]\. Reason: address in use\.$/);
  assert.match(log, /address in use/, 'the log line is in the file while the process runs');
});

function runExample(file, env) {
  const cwd = tempFolder();
  fs.writeFileSync(path.join(cwd, 'afile'), 'not a folder');
  const result = spawnSync(process.execPath, [path.join(examples, file)], {
    cwd,
    encoding: 'utf8',
    timeout: 20000,
    env: { ...process.env, QVXJS_MODULE: modulePath, PORT: '0', HOST: '127.0.0.1', ...env },
  });
  fs.rmSync(cwd, { recursive: true, force: true });
  return result;
}

test('the examples refuse a bad setting with one line naming it, and exit 2', () => {
  const cases = [
    ['server.js', { PORT: '99999' }, /PORT must be a whole number from 0 to 65535, not "99999"/],
    ['server.js', { PORT: 'abc' }, /PORT must be a whole number/],
    ['server.js', { HOST: 'no host!' }, /HOST must be an address/],
    ['server.js', { MEDIA: 'afile' }, /MEDIA must be a folder/],
    ['server.js', { THREADS: '0' }, /THREADS must be a whole number from 1 to 256/],
    ['server.js', { QUIET: 'yes' }, /QUIET must be 0 or 1/],
    ['server.js', { ACCEPT: 'no' }, /ACCEPT must be 0 or 1/],
    ['server.js', { HOST: '::1' }, /HOST: IPv6 is not supported/],
    ['server.js', { HOST: 'nonexistent.invalid' }, /cannot resolve HOST "nonexistent\.invalid"/],
    ['server.js', { MEDIA: 'afile/deeper' }, /MEDIA: cannot make the folder \S*afile\/deeper: a file is in the way/],
    ['relay.js', { SOURCE: 'http://host/live/cam' }, /SOURCE must be a URL like rtmp:\/\/host:port\/app\/stream/],
    ['relay.js', { SOURCE: 'rtmp://' }, /SOURCE names no host: "rtmp:\/\/"/],
    ['relay.js', { SOURCE: 'rtmp://[::1/live/cam' }, /SOURCE must be a URL like/],
    ['relay.js', { SOURCE: 'rtmp://127.0.0.1:99999/live/cam' }, /SOURCE: the port must be 1 to 65535, not "99999"/],
    ['relay.js', { SOURCE: 'rtmp://alice:s3cret@host:0/live/cam?token=t0k' },
      /port must be 1 to 65535, not "0" in "rtmp:\/\/\*\*\*@host:0\/live\/cam\?token=\*\*\*"/],
    ['relay.js', { SOURCE: 'rtmp://alice:s3cret@/live/cam' }, /SOURCE names no host: "rtmp:\/\/\*\*\*@\/live\/cam"/],
    ['relay.js', { SOURCE: 'rtmp://host/live' }, /SOURCE must name an application and a stream/],
    ['relay.js', { RTSP: 'camera' }, /RTSP must be a URL like rtsp:\/\//],
    ['relay.js', { RETRY_MS: '-1' }, /RETRY_MS must be a whole number/],
    ['relay.js', { EDGE_NAME: 'a/b' }, /EDGE_NAME must be a name/],
  ];
  for (const [file, env, expected] of cases) {
    const result = runExample(file, env);
    const what = `${file} ${JSON.stringify(env)}: ${result.stderr}`;
    assert.strictEqual(result.status, 2, what);
    assert.match(result.stderr, expected, what);
    assert.strictEqual(result.stderr.trim().split('\n').length, 1, `one line, no stack trace: ${what}`);
    assert.doesNotMatch(result.stdout, /listening/, `nothing started: ${what}`);
    assert.doesNotMatch(result.stderr, /s3cret|t0k\b/, `no login or token printed: ${what}`);
  }
});

test('server.js makes a MEDIA folder that is deeper than one level, and listens on the address of a HOST name', async () => {
  const { spawn } = require('node:child_process');
  const cwd = tempFolder();
  const child = spawn(process.execPath, [path.join(examples, 'server.js')], {
    cwd,
    env: { ...process.env, QVXJS_MODULE: modulePath, PORT: '0', HOST: 'localhost', MEDIA: 'media/deep/er' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  try {
    const end = Date.now() + 15000;
    while (!/listening/.test(output) && Date.now() < end && child.exitCode === null)
      await new Promise((resolve) => setTimeout(resolve, 50));
    assert.match(output, /listening on rtmp:\/\/127\.0\.0\.1:[1-9]\d* \(media \S*media\/deep\/er\)/, output);
    assert.ok(fs.statSync(path.join(cwd, 'media', 'deep', 'er')).isDirectory());
    assert.doesNotMatch(output, /does not exist/);
  } finally {
    child.kill('SIGTERM');
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    fs.rmSync(cwd, { recursive: true, force: true });
  }
});

test('the log names each connection by the id the server prints, keeps refused connects, and starts with a line', async () => {
  const { spawn } = require('node:child_process');
  const { rtmpConnect } = require('./rtmpclient');
  const net = require('node:net');
  const cwd = tempFolder();
  const port = await new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
  const child = spawn(process.execPath, [path.join(examples, 'server.js')], {
    cwd,
    env: { ...process.env, QVXJS_MODULE: modulePath, PORT: String(port), HOST: '127.0.0.1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const until = async (re) => {
    const end = Date.now() + 15000;
    while (!re.test(output) && Date.now() < end) await new Promise((resolve) => setTimeout(resolve, 50));
    assert.match(output, re);
  };
  try {
    await until(/listening/);
    assert.strictEqual((await rtmpConnect(port, 'nosuchapp?token=t0ken')).answer, 'rejected');
    assert.strictEqual((await rtmpConnect(port, 'live')).answer, 'accepted');
    await until(/close +\S+/);
    const id = /close +(\S+)/.exec(output)[1];
    const log = fs.readFileSync(path.join(cwd, 'log', 'qvxjs.log'), 'utf8');
    assert.strictEqual(log[0], '[', 'the file starts with its first line');
    assert.match(log, /\]:\[\d+[A-Za-z0-9]{8}\] connect to application \[nosuchapp\?token=\*\*\*\] refused/);
    assert.match(log, new RegExp(`\\]:\\[${id}\\] connection closed: end of file \\(code 14, line \\d+`));
    assert.doesNotMatch(log, /t0ken/);
  } finally {
    child.kill('SIGTERM');
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    fs.rmSync(cwd, { recursive: true, force: true });
  }
});
