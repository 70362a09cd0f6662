'use strict';
// RTSP ingest driven as examples/relay.js drives it, against a camera that stalls: the GStreamer RTSP
// server stopped with its connections open. The dead-connection time-out closes the ingest, the process
// lives on, and the ingest pulled again once the camera is back delivers pictures.
const test = require('node:test');
const assert = require('node:assert');

const { load } = require('./helper');
const peers = require('./peers');

const qvx = load();

function until(condition, ms, what) {
  return new Promise((resolve, reject) => {
    const end = Date.now() + ms;
    const poll = () => {
      if (condition()) return resolve();
      if (Date.now() > end) return reject(new Error(`timed out: ${what}`));
      setTimeout(poll, 20);
    };
    poll();
  });
}

// One ingest as relay.js makes it, with what it reported.
function ingest(connector, url, overTCP) {
  const conn = connector.createConnection();
  const seen = { connected: null, packets: 0, closed: false, closeInfo: null, errors: [] };
  conn.emit = (name, value) => { if (name === 'error') seen.errors.push(value.message); };
  conn._internalCallback = (event, info) => {
    if (event === 'data') seen.packets += 1;
    else if (event === 'close') {
      seen.closed = true;
      seen.closeInfo = info;
    }
  };
  conn.openNotify(0x200, () => {});
  conn.__connect__(url, { streamName: 'camera', overTCP }, (error) => { seen.connected = error === null; });
  return { conn, seen };
}

for (const overTCP of [false, true]) {
  test(`RTSP ingest over ${overTCP ? 'TCP' : 'UDP'}: a stalled camera closes the ingest and it is pulled again`, async (t) => {
    // Keep-alives every second, as cameras ask for, while the camera is stalled.
    const rtsp = await peers.startRtspServer({ args: ['--session-timeout', '2'] });
    if (!rtsp) {
      t.skip('GStreamer RTSP server missing');
      return;
    }
    const connector = qvx.createRTSPConnector({ numOfThreads: 2, publishId: 0, activeCheckInterval: 60,
      activeConnTimeout: 0, deadConnTimeout: 1 });
    connector.emit = () => {};
    let started;
    connector.start((error) => { started = error; });
    try {
      assert.strictEqual(started, null);
      const first = ingest(connector, rtsp.url, overTCP);
      await until(() => first.seen.packets > 50, 15000, 'pictures before the stall');
      assert.strictEqual(first.seen.connected, true);

      rtsp.suspend();
      await until(() => first.seen.closed, 10000, 'close of the stalled ingest');
      // Why, with the close: told once, never as an "error" as well.
      assert.match(first.seen.closeInfo.detail, /No data received for 1 seconds/);
      assert.strictEqual(first.seen.closeInfo.code, 0);
      assert.deepStrictEqual(first.seen.errors, []);
      assert.strictEqual(first.conn.connected, false);

      rtsp.resume();
      const again = ingest(connector, rtsp.url, overTCP);
      await until(() => again.seen.packets > 10, 15000, 'pictures of the second pull');
      assert.strictEqual(again.seen.connected, true);
      again.conn.close();
      await until(() => again.seen.closed, 5000, 'close of the second pull');
      // A close the application asked for: the same event, with its info.
      assert.deepStrictEqual([again.seen.closeInfo.message, again.seen.closeInfo.code], ['closed', 0]);
      assert.strictEqual(again.seen.closeInfo.detail, undefined);
    } finally {
      connector.close();
      rtsp.resume();
      await rtsp.stop();
    }
  });
}
