'use strict';
// Pushing to another server: while a stream is published to the JavaScript RTMP server of
// examples/server.js as live/NAME, it is published on to TARGET (another RTMP server: nginx, or a
// second one of ours). A push that fails is tried again while the stream is still published here.
//
//   TARGET=rtmp://127.0.0.1:1936/live/cam NAME=stream PORT=1935 node examples/push.js
//   ffmpeg -re -i in.flv -c copy -f flv rtmp://127.0.0.1:1935/live/stream
//   ffplay rtmp://127.0.0.1:1936/live/cam
const { EventEmitter } = require('node:events');

const settings = require('./settings.js');
const target = settings.urlSetting('TARGET', ['rtmp'], { stream: true });
if (!target) settings.fail('TARGET must be set to rtmp://host[:port]/app/stream');
const name = settings.nameSetting('NAME', 'stream');
const retryMs = settings.intSetting('RETRY_MS', 3000, 100, 3600000);
const quiet = settings.flagSetting('QUIET');

// The server: its publishers go into the default pool (publish id 0), which the connector reads from.
require('./server.js');

const qvx = settings.loadModule();  // the server's, loaded once its settings were checked
for (const name of ['RTMPConnector', 'NetConnection', 'PublishPool']) {
  if (Object.getPrototypeOf(qvx[name].prototype) !== EventEmitter.prototype)
    Object.setPrototypeOf(qvx[name].prototype, EventEmitter.prototype);
}

// Lines escaped whole: a text a peer chose (a name, a status description) stays one line, uncoloured.
function log(...args) {
  if (!quiet) console.log(settings.escaped(require('node:util').format(...args)));
}

// The URL as given (its login, if any, is the module's to use); printed only as shown, login and query
// values masked.
const cut = target.text.lastIndexOf('/');
const targetApp = target.text.slice(0, cut);
const targetStream = target.text.slice(cut + 1);
const shownApp = target.shown.slice(0, target.shown.lastIndexOf('/'));

const connector = qvx.createRTMPConnector(qvx.createRTMPOptions(false));
connector.on('error', (error) => console.error('push connector:', error.message));

let current = null;  // the connection pushing now, or null

function push() {
  if (current) return;
  const conn = connector.createConnection();
  if (!conn) return;
  current = conn;
  let ended = false;
  // The connection is over (it failed, closed, or the stream ended): try again while live/NAME is here.
  const end = (why) => {
    if (ended) return;
    ended = true;
    log(`push     ${target.shown}: ${why}`);
    conn.close();
    if (current === conn) current = null;
    setTimeout(() => { if (!current && pool.exists(name)) push(); }, retryMs);
  };
  conn.on('error', (error) => console.error('push:', error.message));
  conn._internalCallback = (event, value, info) => {
    if (event === 'close') end(value === 0 ? `closed: ${info.message}` : 'the stream ended');
    else if (event === 'command' && value.name === 'onStatus') log(`push     ${target.shown}: ${value.args[0] && value.args[0].code}`);
  };
  conn.__connect__(targetApp, {}, [], (call, error) => {
    if (error || !call || call.name !== '_result') return end(`cannot connect to ${shownApp}`);
    conn.__call__({
      name: 'createStream',
      args: [null],
      callback: (answer, error) => {
        if (error) return end(`createStream failed: ${error.message}`);
        const streamId = answer && answer.name === '_result' && answer.args[0];
        if (!streamId) return end('no stream');
        conn.__createStream__(streamId, (e1) => {
          if (e1) return end(e1.message);
          // Publishes targetStream there, fed from the local stream NAME.
          conn.__publishStream__(streamId, targetStream, name, [], (e2) => {
            if (e2) return end(e2.message);
            log(`push     live/${name} -> ${target.shown}`);
          });
        });
      },
    });
  });
}

// The default pool tells of every stream published here; only NAME is pushed.
const pool = qvx.getDefaultPublishPool();
pool.on('error', (error) => console.error('pool:', error.message));
pool._internalCallback = (event, pipe) => {
  if (event === 'publishStart' && pipe && pipe.name === name) push();
};

connector.start((error) => {
  if (error) {
    console.error(`push connector: ${error.message}`);
    process.exit(1);
  }
  if (pool.exists(name)) push();
});

function shutdown() {
  connector.close();
  process.exit(0);
}
process.on('SIGINT', shutdown);
process.on('SIGTERM', shutdown);
