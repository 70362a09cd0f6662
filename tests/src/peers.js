'use strict';
// Real peers for the module's tests, each on a free loopback port in a temporary folder of its own and
// stopped by its pid: nginx with its RTMP module, the GStreamer RTSP test server, ffmpeg publishing a
// test pattern. Helpers answer null when the tool is missing so tests can skip.
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const NGINX = '/usr/sbin/nginx';
const NGINX_RTMP = '/usr/lib/nginx/modules/ngx_rtmp_module.so';
const PYTHON = '/usr/bin/python3';
const RTSP_SERVER = path.resolve(__dirname, '../peers/rtsp_server.py');

// The peers' environment: without the sanitizer runtimes that tools/asan-node.sh preloads into node.
function peerEnv() {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  delete env.ASAN_OPTIONS;
  delete env.UBSAN_OPTIONS;
  return env;
}

// A port free on 127.0.0.1 for a server a test starts next. It is drawn below the system's range of
// ephemeral ports: a port from that range can be taken by any outgoing connection (the tests make
// thousands) between this probe and the server's bind.
const kPortsFrom = 20000;
const kPortsTo = 32000;
function freePort() {
  const probe = (tries) => new Promise((resolve, reject) => {
    const port = kPortsFrom + Math.floor(Math.random() * (kPortsTo - kPortsFrom));
    const server = net.createServer();
    server.on('error', (error) => (tries > 1 ? resolve(probe(tries - 1)) : reject(error)));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(port)));
  });
  return probe(50);
}

function hasTool(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`], { env: peerEnv() }).status === 0;
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitForPort(child, port, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) return false;
    if (await canConnect(port)) return true;
    await sleep(50);
  }
  return false;
}

// Waits until something takes connections on the loopback port; false after timeoutMs.
async function waitForListening(port, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await canConnect(port)) return true;
    await sleep(50);
  }
  return false;
}

// Sends a signal to a process and its children (nginx's workers), by their ids.
function signalTree(pid, signal) {
  try {
    const children = fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
    for (const child of children) {
      try { process.kill(Number(child), signal); } catch (_) {}
    }
  } catch (_) {}
  try { process.kill(pid, signal); } catch (_) {}
}

// Stops a child by its pid: SIGTERM, then SIGKILL after a grace period.
function stopChild(child, graceMs = 3000) {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    const timer = setTimeout(() => { try { process.kill(child.pid, 'SIGKILL'); } catch (_) {} }, graceMs);
    child.once('exit', () => { clearTimeout(timer); resolve(); });
    try { process.kill(child.pid, 'SIGTERM'); } catch (_) { clearTimeout(timer); resolve(); }
  });
}

// nginx with its RTMP module: applications "live" (live on) and "vod" (plays from its folder). live: more
// directives of "live" (an on_play hook, say).
async function startNginx({ live = [] } = {}) {
  if (!fs.existsSync(NGINX) || !fs.existsSync(NGINX_RTMP)) return null;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvx-nginx-'));
  const port = await freePort();
  const root = process.geteuid && process.geteuid() === 0;
  fs.writeFileSync(path.join(dir, 'nginx.conf'), [
    `load_module ${NGINX_RTMP};`,
    'worker_processes 1;',
    'daemon off;',
    // As root the workers would otherwise drop to a user that may not read the folders here.
    root ? 'user root;' : '',
    `pid ${dir}/nginx.pid;`,
    `error_log ${dir}/error.log info;`,
    'events { worker_connections 256; }',
    'rtmp {',
    '  server {',
    `    listen 127.0.0.1:${port};`,
    '    chunk_size 4096;',
    `    application live { live on; ${live.join(' ')} }`,
    `    application vod { play ${dir}; }`,
    '  }',
    '}',
    '',
  ].join('\n'));
  const child = spawn(NGINX, ['-p', `${dir}/`, '-c', `${dir}/nginx.conf`, '-e', `${dir}/error.log`],
    { stdio: ['ignore', 'ignore', 'ignore'], env: peerEnv() });
  if (!(await waitForPort(child, port, 10000))) {
    await stopChild(child);
    fs.rmSync(dir, { recursive: true, force: true });
    return null;
  }
  return {
    port,
    dir,
    // Waits until nginx has logged `count` publishes of the name (a refused one too); false after
    // timeoutMs.
    async waitForPublish(name, count = 1, timeoutMs = 15000) {
      const line = `publish: name='${name}'`;
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        let log = '';
        try { log = fs.readFileSync(path.join(dir, 'error.log'), 'utf8'); } catch (_) {}
        if (log.split(line).length - 1 >= count) return true;
        if (Date.now() >= deadline) return false;
        await sleep(20);
      }
    },
    // Frozen (SIGSTOP), nginx still takes TCP connections in the kernel and answers nothing.
    suspend: () => signalTree(child.pid, 'SIGSTOP'),
    resume: () => signalTree(child.pid, 'SIGCONT'),
    async stop() {
      signalTree(child.pid, 'SIGCONT');
      await stopChild(child);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The GStreamer RTSP test server: rtsp://127.0.0.1:PORT/test (H.264 test pattern, UDP and TCP). With
// auth ('user:password') it asks for a Digest login; args are more of the script's options. suspend()
// stalls it (connections stay open, nothing is sent), resume() goes on.
async function startRtspServer({ auth, args = [] } = {}) {
  if (!fs.existsSync(PYTHON) || !fs.existsSync(RTSP_SERVER)) return null;
  const probe = spawnSync(PYTHON, ['-c', 'import gi; gi.require_version("GstRtspServer", "1.0")'], { env: peerEnv() });
  if (probe.status !== 0) return null;
  const port = await freePort();
  const argv = [RTSP_SERVER, String(port)].concat(auth ? ['--auth', auth] : [], args);
  const child = spawn(PYTHON, argv, { stdio: ['ignore', 'ignore', 'ignore'], env: peerEnv() });
  if (!(await waitForPort(child, port, 15000))) {
    await stopChild(child);
    return null;
  }
  return {
    port,
    url: `rtsp://127.0.0.1:${port}/test`,
    suspend: () => signalTree(child.pid, 'SIGSTOP'),
    resume: () => signalTree(child.pid, 'SIGCONT'),
    stop: () => { signalTree(child.pid, 'SIGCONT'); return stopChild(child); },
  };
}

// ffmpeg publishing a live test pattern (H.264, 25 fps, a keyframe a second) to url until stopped.
function startPublisher(url) {
  if (!hasTool('ffmpeg')) return null;
  const child = spawn('ffmpeg', ['-nostdin', '-loglevel', 'error', '-re', '-f', 'lavfi', '-i',
    'testsrc2=size=320x240:rate=25', '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency',
    '-g', '25', '-pix_fmt', 'yuv420p', '-f', 'flv', url], { stdio: ['ignore', 'ignore', 'ignore'], env: peerEnv() });
  return { stop: () => stopChild(child, 2000) };
}

// ffprobe reading a few video frames of url: { ok, width, height, frames } (ok false on failure).
function probeFrames(url, frames = 10, timeoutMs = 15000) {
  return new Promise((resolve) => {
    const child = spawn('ffprobe', ['-v', 'error', '-rw_timeout', '8000000', '-select_streams', 'v:0',
      '-read_intervals', `%+#${frames}`, '-show_entries', 'stream=width,height,codec_name:frame=key_frame',
      '-of', 'json', url], { stdio: ['ignore', 'pipe', 'pipe'], env: peerEnv() });
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    const timer = setTimeout(() => { try { process.kill(child.pid, 'SIGKILL'); } catch (_) {} }, timeoutMs);
    child.on('exit', () => {
      clearTimeout(timer);
      try {
        const json = JSON.parse(out);
        const stream = (json.streams || [])[0] || {};
        resolve({ ok: true, codec: stream.codec_name, width: stream.width, height: stream.height,
          frames: (json.frames || []).length });
      } catch (_) {
        resolve({ ok: false, frames: 0 });
      }
    });
  });
}

module.exports = { freePort, hasTool, peerEnv, sleep, startNginx, startRtspServer, startPublisher, probeFrames,
  stopChild, waitForListening };
