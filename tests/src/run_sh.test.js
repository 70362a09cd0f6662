'use strict';
// ./run.sh as a user meets it, with apt-get, cmake, ffmpeg and node replaced by stubs in a copy of the
// script's folder: what it installs, what it prints, and that its hints follow PORT and HOST.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ROOT = path.resolve(__dirname, '../..');

const STUBS = {
  // Every package is installed but those named in STUB_MISSING.
  'dpkg-query': `#!/bin/sh
for p in $STUB_MISSING; do [ "$p" = "$3" ] && exit 1; done
printf 'install ok installed'`,
  'apt-get': `#!/bin/sh
echo "apt-get $*" >>"$STUB_LOG"
[ "$1" = update ] && exit 0
echo "E: Unable to locate package (stub)"
[ -z "$STUB_APT_FAIL" ]`,
  // Configure says a lot; the build prints ninja's lines, or fails with a compiler error.
  cmake: `#!/bin/sh
case " $* " in
*" --build "*)
  if [ -n "$STUB_BUILD_FAIL" ]; then
    echo "[1/3] Building CXX object CMakeFiles/a.dir/a.cpp.o"
    echo "FAILED: CMakeFiles/a.dir/a.cpp.o"
    echo "a.cpp:1:1: error: boom"
    echo "ninja: build stopped: subcommand failed."
    exit 1
  fi
  i=1; while [ $i -le 323 ]; do echo "[$i/323] Building CXX object x$i.o"; i=$((i+1)); done
  : >build/qvxjs.node; : >build/QVXIndexMaker; : >build/FooTest; chmod +x build/FooTest ;;
*) i=1; while [ $i -le 40 ]; do echo "-- configuring $i"; i=$((i+1)); done ;;
esac`,
  ffmpeg: `#!/bin/sh
for last; do :; done
: >"$last"`,
  // The settings check is the real one; the server is not started.
  node: `#!/bin/sh
[ "$1" = examples/settings.js ] && exec "$REAL_NODE" "$@"
echo "node $* PORT=$PORT HOST=$HOST MEDIA=$MEDIA"`,
  npm: `#!/bin/sh
echo "npm $*" >>"$STUB_LOG"`,
};

function makeTree() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvx-run-sh-'));
  fs.mkdirSync(path.join(dir, 'tools'));
  fs.mkdirSync(path.join(dir, 'examples'));
  fs.mkdirSync(path.join(dir, 'bin'));
  fs.mkdirSync(path.join(dir, 'node_modules/node-addon-api'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'node_modules/node-addon-api/napi.h'), '');
  fs.copyFileSync(path.join(ROOT, 'run.sh'), path.join(dir, 'run.sh'));
  fs.copyFileSync(path.join(ROOT, 'tools/deps.sh'), path.join(dir, 'tools/deps.sh'));
  fs.copyFileSync(path.join(ROOT, 'examples/settings.js'), path.join(dir, 'examples/settings.js'));
  for (const [name, text] of Object.entries(STUBS))
    fs.writeFileSync(path.join(dir, 'bin', name), `${text}\n`, { mode: 0o755 });
  return dir;
}

function runScript(dir, env) {
  const log = path.join(dir, 'stub.log');
  const clean = { ...process.env };
  for (const name of ['PORT', 'HOST', 'MEDIA', 'THREADS', 'QUIET', 'ACCEPT', 'MAX_LAG', 'PUBLISHER_TIMEOUT'])
    delete clean[name];
  const r = spawnSync('bash', [path.join(dir, 'run.sh')], {
    cwd: dir,
    env: { ...clean, PATH: `${path.join(dir, 'bin')}:/usr/bin:/bin`, STUB_LOG: log, REAL_NODE: process.execPath, ...env },
    encoding: 'utf8',
    timeout: 60000,
  });
  const calls = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
  return { status: r.status, out: r.stdout, err: r.stderr, calls };
}

test('run.sh installs only what the build needs, and a failed apt-get does not stop the build', (t) => {
  const dir = makeTree();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const r = runScript(dir, { STUB_MISSING: 'libgtk-3-dev netcat-openbsd nginx', STUB_APT_FAIL: '1' });
  assert.strictEqual(r.status, 0, r.err);
  assert.match(r.calls, /apt-get install .*libgtk-3-dev/);
  assert.doesNotMatch(r.calls, /netcat|nginx/, 'installs what the build does not need');
  assert.match(r.err, /apt-get failed/);
  assert.match(r.out, /^node examples\/server\.js PORT=1935 HOST=0\.0\.0\.0 MEDIA=video$/m, 'the server did not start');
  assert.ok(fs.existsSync(path.join(dir, 'video/sample.flv')), 'no sample video');
});

test('run.sh prints progress and hints, not the build lines, and its hints follow PORT and HOST', (t) => {
  const dir = makeTree();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const cases = [
    { env: {}, url: 'rtmp://127.0.0.1:1935' },
    { env: { PORT: '19351', HOST: '127.0.0.2' }, url: 'rtmp://127.0.0.2:19351' },
    { env: { PORT: ' 1940 ', HOST: 'localhost' }, url: 'rtmp://localhost:1940' },
    // The system picks the port: the hints name it PORT, which the server's first line gives.
    { env: { PORT: '0' }, url: 'rtmp://127.0.0.1:PORT' },
  ];
  for (const c of cases) {
    const r = runScript(dir, c.env);
    assert.strictEqual(r.status, 0, r.err);
    const lines = r.out.trim().split('\n');
    assert.ok(lines.length <= 10, `${lines.length} lines:\n${r.out}`);
    assert.doesNotMatch(r.out, /\[\d+\/\d+\]|-- configuring/);
    assert.match(r.out, /built build\/qvxjs\.node, build\/QVXIndexMaker, the C\+\+ examples and 1 test programs/);
    const urls = r.out.match(/rtmp:\/\/[^/\s]+/g);
    assert.ok(urls.length >= 3, r.out);
    for (const url of urls) assert.strictEqual(url, c.url, r.out);
    assert.match(r.out, new RegExp(`ffplay ${c.url.replace(/[[\]]/g, '\\$&')}/vod/sample\\.flv`));
  }
});

test('run.sh shows the errors of a failed build', (t) => {
  const dir = makeTree();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const r = runScript(dir, { STUB_BUILD_FAIL: '1' });
  assert.strictEqual(r.status, 1);
  assert.match(r.err, /FAILED: CMakeFiles\/a\.dir\/a\.cpp\.o\na\.cpp:1:1: error: boom/);
  assert.doesNotMatch(r.err, /\[1\/3\]/);
  assert.match(r.err, /the build failed/);
  assert.doesNotMatch(r.out, /^node /m, 'the server started after a failed build');
});

test('run.sh checks the settings before it acts on them: one line that names a bad one, status 2', (t) => {
  const dir = makeTree();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const cases = [
    [{ PORT: 'abc' }, /^run\.sh: PORT must be a whole number from 0 to 65535, not "abc"$/],
    [{ PORT: '65536' }, /^run\.sh: PORT must be/],
    [{ HOST: '::' }, /^run\.sh: HOST: IPv6 is not supported/],
    [{ HOST: 'nonexistent.invalid' }, /^run\.sh: cannot resolve HOST "nonexistent\.invalid"/],
    [{ MEDIA: '/etc/hostname' }, /^run\.sh: MEDIA must be a folder, and \/etc\/hostname is a file$/],
    [{ MAX_LAG: 'x' }, /^run\.sh: MAX_LAG must be/],
  ];
  for (const [env, message] of cases) {
    const r = runScript(dir, env);
    const what = JSON.stringify(env);
    assert.strictEqual(r.status, 2, `${what}: ${r.out}${r.err}`);
    assert.strictEqual(r.err.trim().split('\n').length, 1, `${what}: ${r.err}`);
    assert.match(r.err.trim(), message, what);
    // Nothing was installed, built, encoded or hinted at with the bad value.
    assert.strictEqual(r.out, '', what);
    assert.strictEqual(r.calls, '', what);
    assert.ok(!fs.existsSync(path.join(dir, 'build')), `${what}: built`);
    assert.ok(!fs.existsSync(path.join(dir, 'video')), `${what}: made the media folder`);
  }
});
