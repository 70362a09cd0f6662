'use strict';
// Preloaded into examples/server.js (node --expose-gc -r) by the memory tests, with QVXJS_MODULE naming
// the test module: each line "memory" on the server's standard input is answered, after full
// collections, by one line "memory {...}" on its standard output: the native figures of
// _test.memoryStats(), the resident size in all and its anonymous part, and the JavaScript heap.
const fs = require('node:fs');
const qvx = require(process.env.QVXJS_MODULE);

let pending = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  pending += chunk;
  for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
    const line = pending.slice(0, end).trim();
    pending = pending.slice(end + 1);
    if (line !== 'memory') continue;
    for (let i = 0; i < 3; i++) global.gc();
    const figures = qvx._test.memoryStats();
    const usage = process.memoryUsage();
    figures.rss = usage.rss;
    figures.jsHeap = usage.heapTotal;
    figures.rssAnon = Number(/RssAnon:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    process.stdout.write(`memory ${JSON.stringify(figures)}\n`);
  }
});
