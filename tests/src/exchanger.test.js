'use strict';
// The bridge from worker threads to the JavaScript thread.
const test = require('node:test');
const assert = require('node:assert/strict');
const { load, runScript } = require('./helper');

const qvx = load({ hooks: true });
const hooks = qvx._test;

// Posts from `threads` worker threads; resolves with the deliveries once the last one is in.
function burst(threads, perThread, join) {
  return new Promise((resolve) => {
    const got = [];
    hooks.postBurst(threads, perThread, (thread, seq, drain, intact) => { got.push({ thread, seq, drain, intact }); },
      () => resolve(got), join);
  });
}

function post(values, onRecord) {
  return new Promise((resolve) => {
    const got = [];
    hooks.post(values, (thread, seq, drain, intact) => {
      got.push({ thread, seq, drain });
      return onRecord ? onRecord(seq) : undefined;
    }, () => resolve(got));
  });
}

function assertInOrderPerThread(got, threads, perThread) {
  const next = new Array(threads).fill(0);
  for (const r of got) {
    assert.equal(r.seq, next[r.thread], `thread ${r.thread} out of order`);
    next[r.thread]++;
    assert.ok(r.intact, 'payload block reached the handler intact');
  }
  assert.deepEqual(next, new Array(threads).fill(perThread));
}

test('a burst queued by 16 threads before the JavaScript thread runs takes one signal and one drain, in order', async () => {
  // A drain stops at its time slice (below): a slow machine must not cut this one short.
  const slice = hooks.drainSlice(60000);
  const before = hooks.exchangerStats();
  const got = await burst(16, 500, true).finally(() => hooks.drainSlice(slice));
  const after = hooks.exchangerStats();
  assert.equal(got.length, 16 * 500);
  assertInOrderPerThread(got, 16, 500);
  assert.equal(after.signals - before.signals, 1);
  assert.equal(after.drains - before.drains, 1);
  assert.ok(got.every((r) => r.drain === before.drains + 1), 'every record came in the same drain');
  assert.equal(after.payloadBlocks, 0, 'payload pool is empty once the last record is run');
  assert.equal(after.queued, 0);
});

test('threads posting while the JavaScript thread drains lose nothing and keep their order', async () => {
  const before = hooks.exchangerStats();
  const got = await burst(8, 5000, false);
  const after = hooks.exchangerStats();
  assertInOrderPerThread(got, 8, 5000);
  const drains = after.drains - before.drains;
  assert.ok(drains >= 1 && drains <= after.signals - before.signals + 1);
  assert.ok(drains < 8 * 5000, 'records are coalesced into drains');
  assert.equal(after.payloadBlocks, 0);
});

test('a record posted by a handler during a drain is run in the next drain, after those already queued', async () => {
  const got = await post([1, 2, 3], (seq) => (seq === 1 ? 100 : undefined));
  assert.deepEqual(got.map((r) => [r.thread, r.seq]), [[-1, 1], [-1, 2], [-1, 3], [-2, 100]]);
  assert.equal(got[0].drain, got[2].drain);
  assert.equal(got[3].drain, got[0].drain + 1);
});

// Records that come faster than their handler takes them: each drain takes a time slice, and timers,
// I/O and promise jobs of the loop run between drains.
test('handlers slower than the records come leave the loop turns: a timer keeps firing meanwhile', async () => {
  assert.equal(hooks.drainSlice(), 20, 'the default slice');
  let ticks = 0;
  const timer = setInterval(() => { ticks++; }, 5);
  const seen = [];
  const got = await post(Array.from({ length: 150 }, (_, i) => i), () => {
    const end = performance.now() + 2;
    while (performance.now() < end);
    seen.push(ticks);
  });
  clearInterval(timer);
  assert.deepEqual(got.map((r) => r.seq), Array.from({ length: 150 }, (_, i) => i), 'in order');
  const drains = new Set(got.map((r) => r.drain)).size;
  // 300 ms of handlers in 20 ms slices (a descheduled thread may make a slice end after one record).
  assert.ok(drains >= 8 && drains <= 150, `${drains} drains`);
  assert.ok(seen.at(-1) - seen[0] >= 5, `the timer fired ${seen.at(-1) - seen[0]} times during the records`);
});

test('a second bridge is refused with "already running"', () => {
  assert.equal(hooks.createExchanger(), 35);
});

test('an exception thrown by a handler is reported as uncaught and leaves nothing pending', () => {
  const r = runScript(`
    const qvx = require(process.env.MODULE);
    const errors = [];
    process.on('uncaughtException', (e) => errors.push(e.message));
    const seen = [];
    qvx._test.post([1, 2, 3], (t, seq) => { seen.push(seq); if (seq === 2) throw new Error('handler failed ' + seq); },
      () => {
        // A later call into the module must not find the handler's exception still pending.
        const o = qvx.createRTMPOptions(true);
        console.log(JSON.stringify({ seen, errors, port: o.rtmpPort }));
      });
  `, { hooks: true });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { seen: [1, 2, 3], errors: ['handler failed 2'], port: 1935 });
});

test('without an uncaughtException listener a throwing handler ends the process as any uncaught error does', () => {
  const r = runScript(`
    const qvx = require(process.env.MODULE);
    qvx._test.post([7], () => { throw new Error('boom from handler'); });
  `, { hooks: true });
  assert.notEqual(r.status, 0);
  assert.match(r.stderr, /boom from handler/);
});

test('a script that only loads the module exits by itself', () => {
  const r = runScript(`require(process.env.MODULE); console.log('loaded');`, { timeoutMs: 15000 });
  assert.equal(r.signal, null, 'the process had to be killed');
  assert.equal(r.status, 0);
  assert.equal(r.stdout.trim(), 'loaded');
});

test('the loop is kept only while records are outstanding: the process exits after the last one', () => {
  const r = runScript(`
    const qvx = require(process.env.MODULE);
    let n = 0;
    qvx._test.postBurst(4, 1000, () => { n++; }, () => console.log('done ' + n), false);
  `, { timeoutMs: 15000, hooks: true });
  assert.equal(r.signal, null, 'the process had to be killed');
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'done 4000');
});

test('each environment has a bridge of its own: a worker and the main thread drain their own records at once', () => {
  const r = runScript(`
    const { Worker } = require('node:worker_threads');
    const qvx = require(process.env.MODULE);
    const burst = (hooks) => new Promise((resolve) => {
      const next = [0, 0, 0, 0];
      let inOrder = true;
      hooks.postBurst(4, 2000, (thread, seq, drain, intact) => { inOrder = inOrder && intact && seq === next[thread]++; },
        () => resolve({ inOrder, got: next.reduce((a, b) => a + b), again: hooks.createExchanger() }), false);
    });
    const worker = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const burst = \${burst};
      burst(require(process.env.MODULE)._test).then((result) => parentPort.postMessage(result));
    \`, { eval: true });
    Promise.all([burst(qvx._test), new Promise((resolve) => worker.once('message', resolve))])
      .then((results) => console.log(JSON.stringify(results)));
  `, { hooks: true });
  assert.equal(r.status, 0, r.stderr);
  const expected = { inOrder: true, got: 8000, again: 35 };
  assert.deepEqual(JSON.parse(r.stdout), [expected, expected]);
});
