'use strict';
// Relaying from JavaScript: pulls a live stream from another RTMP server (an edge) and an H.264 stream
// from an RTSP source (ingest) into the local hub, where the JavaScript RTMP server of examples/server.js
// serves both to players. Lost sources are pulled again after a pause.
//
//   SOURCE=rtmp://127.0.0.1:19350/live/cam RTSP=rtsp://127.0.0.1:8554/test PORT=1935 node examples/relay.js
//   ffplay rtmp://127.0.0.1:1935/live/edge        ffplay rtmp://127.0.0.1:1935/live/camera
//
// EDGE_NAME and CAMERA_NAME change the local names; RTSP_TCP=1 takes RTP interleaved over TCP.
const path = require('node:path');
const { EventEmitter } = require('node:events');

const qvx = require(process.env.QVXJS_MODULE || path.resolve(__dirname, '../build/qvxjs.node'));

for (const name of ['RTMPConnector', 'RTSPConnector', 'NetConnection', 'RTSPConnection']) {
  if (Object.getPrototypeOf(qvx[name].prototype) !== EventEmitter.prototype)
    Object.setPrototypeOf(qvx[name].prototype, EventEmitter.prototype);
}

// Checked before the server starts, so that a bad setting stops everything with one line.
const settings = require('./settings.js');
const source = settings.urlSetting('SOURCE', ['rtmp']);
const rtspUrl = settings.urlSetting('RTSP', ['rtsp']);
const edgeName = settings.nameSetting('EDGE_NAME', 'edge');
const cameraName = settings.nameSetting('CAMERA_NAME', 'camera');
const retryMs = settings.intSetting('RETRY_MS', 3000, 100, 3600000);
const overTcp = settings.flagSetting('RTSP_TCP');
const quiet = settings.flagSetting('QUIET');

// The server: publish id 0, the pool the connectors below publish into.
require('./server.js');

function log(...args) {
  if (!quiet) console.log(...args);
}

// ---- edge: rtmp://host[:port]/app[/instance]/stream ----

const rtmpConnector = qvx.createRTMPConnector(qvx.createRTMPOptions(false));
rtmpConnector.on('error', (error) => console.error('rtmp connector:', error.message));

function splitSource(url) {
  const cut = url.lastIndexOf('/');
  return { app: url.slice(0, cut), stream: url.slice(cut + 1) };
}

// Statuses that end a pulled play. Our own server ends a live play when its publisher leaves (nginx
// keeps the player waiting): the stream is pulled again, and comes back once its publisher does.
const lostCodes = ['NetStream.Play.UnpublishNotify', 'NetStream.Play.Stop', 'NetStream.Play.StreamNotFound',
  'NetStream.Play.Failed'];

function pullEdge() {
  const { app, stream } = splitSource(source);
  const conn = rtmpConnector.createConnection();
  if (!conn) return setTimeout(pullEdge, retryMs);
  log(`edge     pulling ${source}`);
  let again = true;
  const retry = () => {
    if (!again) return;
    again = false;
    log(`edge     pulling again in ${retryMs} ms`);
    setTimeout(pullEdge, retryMs);
  };
  conn.on('error', (error) => console.error('edge:', error.message));
  conn._internalCallback = (event, value, info) => {
    if (event === 'close' && value === 0) {
      log(`edge     closed: ${info.message}`);
      retry();
    } else if (event === 'command' && value.name === 'onStatus') {
      const code = value.args[0] && value.args[0].code;
      log(`edge     ${source}: ${code}`);
      if (lostCodes.includes(code)) {
        conn.close();
        retry();
      }
    }
  };
  conn.__connect__(app, {}, [], (call, error) => {
    if (error || !call || call.name !== '_result') {
      log(`edge     connect to ${app} failed`);
      conn.close();
      return retry();
    }
    conn.__call__({
      name: 'createStream',
      args: [null],
      callback: (answer) => {
        const streamId = answer && answer.args[0];
        if (!streamId) return conn.close();
        conn.__createStream__(streamId, (e1) => {
          if (e1) return conn.close();
          conn.__edgeStream__(streamId, stream, edgeName, [], (e2, localName) => {
            if (e2) {
              console.error('edge:', e2.message);
              return conn.close();
            }
            log(`edge     ${source} -> live/${localName}`);
          });
        });
      },
    });
  });
}

// ---- ingest: an RTSP source republished under a local name ----

const rtspConnector = qvx.createRTSPConnector({ numOfThreads: 2, publishId: 0, activeCheckInterval: 60,
  activeConnTimeout: 0, deadConnTimeout: 30 });
rtspConnector.on('error', (error) => console.error('rtsp connector:', error.message));

function ingest() {
  const conn = rtspConnector.createConnection();
  if (!conn) return setTimeout(ingest, retryMs);
  let again = true;
  const retry = () => {
    if (!again) return;
    again = false;
    setTimeout(ingest, retryMs);
  };
  conn.on('error', (error) => console.error('ingest:', error.message));
  conn._internalCallback = (event) => {
    if (event === 'close') {
      log('ingest   closed');
      retry();
    }
  };
  conn.__connect__(rtspUrl, { streamName: cameraName, overTCP: overTcp },
    (error, publishId, streamName) => {
      if (error) {
        log(`ingest   ${rtspUrl} failed: ${error.message}`);
        conn.close();
        return retry();
      }
      log(`ingest   ${rtspUrl} -> live/${streamName}`);
    });
}

rtmpConnector.start((error) => {
  if (error) return console.error(error.message);
  if (source) pullEdge();
});
rtspConnector.start((error) => {
  if (error) return console.error(error.message);
  if (rtspUrl) ingest();
});

function shutdown() {
  rtmpConnector.close();
  rtspConnector.close();
  process.exit(0);
}
process.on('SIGINT', shutdown);
process.on('SIGTERM', shutdown);
