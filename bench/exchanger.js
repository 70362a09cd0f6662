'use strict';
// Events per second from worker threads to the JavaScript thread: through the module's bridge, and
// through a napi_threadsafe_function carrying the same records (one heap copy each), in the same run.
// Two handler kinds: a native one that only counts, and one that calls a JavaScript function per event.
// QVX_BENCH_QUICK=1 keeps it to a few seconds.
const path = require('node:path');

// The test module: the binding with the native hooks this measures through.
const modulePath = process.env.QVXJS_TEST_MODULE || path.resolve(__dirname, '../build/qvxjs_test.node');
const hooks = require(modulePath)._test;

const quick = process.env.QVX_BENCH_QUICK === '1';
const total = quick ? 200000 : 2000000;
const rounds = quick ? 2 : 5;

function once(kind, threads, withJs, payload) {
  const perThread = Math.floor(total / threads);
  return new Promise((resolve) => {
    let calls = 0;
    const cb = withJs ? () => { calls++; } : undefined;
    const start = process.hrtime.bigint();
    const done = (delivered) => {
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      resolve(delivered / seconds);
    };
    if (kind === 'exchanger') hooks.postBurst(threads, perThread, cb, done, false, payload);
    else hooks.tsfnBurst(threads, perThread, cb, done);
  });
}

async function best(kind, threads, withJs, payload = false) {
  let rate = 0;
  for (let i = 0; i < rounds; i++) rate = Math.max(rate, await once(kind, threads, withJs, payload));
  return rate;
}

(async () => {
  console.log(`exchanger: ${total} events per run, best of ${rounds}`);
  for (const withJs of [false, true]) {
    for (const threads of [1, 4, 16]) {
      const bridge = await best('exchanger', threads, withJs);
      const tsfn = await best('tsfn', threads, withJs);
      console.log(`  ${withJs ? 'js handler    ' : 'native handler'} ${String(threads).padStart(2)} threads: ` +
        `bridge ${(bridge / 1e6).toFixed(2)} M/s, threadsafe function ${(tsfn / 1e6).toFixed(2)} M/s, ` +
        `ratio ${(bridge / tsfn).toFixed(2)}x`);
    }
  }
})();
