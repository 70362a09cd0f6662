'use strict';
// Relaying from JavaScript: pulls a live stream from another RTMP server (an edge) and an H.264 stream
// from an RTSP source (ingest) into the local hub, where the JavaScript RTMP server of examples/server.js
// serves both to players. Lost sources are pulled again after a pause; a refused login waits longer
// after each refusal (a camera may lock an account that keeps failing).
//
//   SOURCE=rtmp://127.0.0.1:19350/live/cam RTSP=rtsp://127.0.0.1:8554/test PORT=1935 node examples/relay.js
//   ffplay rtmp://127.0.0.1:1935/live/edge        ffplay rtmp://127.0.0.1:1935/live/camera
//
// EDGE_NAME and CAMERA_NAME change the local names; RTSP_TCP=1 takes RTP interleaved over TCP. Every
// line names a source with its login and query values hidden, and says what happened and why.
const crypto = require('node:crypto');
const { EventEmitter } = require('node:events');

// Checked before the server starts, so that a bad setting stops everything with one line.
const settings = require('./settings.js');
const source = settings.urlSetting('SOURCE', ['rtmp'], { stream: true });
const rtsp = settings.urlSetting('RTSP', ['rtsp']);
const edgeName = settings.nameSetting('EDGE_NAME', 'edge');
const cameraName = settings.nameSetting('CAMERA_NAME', 'camera');
const retryMs = settings.intSetting('RETRY_MS', 3000, 100, 3600000);
const connectTimeout = settings.intSetting('CONNECT_TIMEOUT', 10, 1, 300);
const idleTimeout = settings.intSetting('IDLE_TIMEOUT', 30, 0, 3600);
const overTcp = settings.flagSetting('RTSP_TCP');
const quiet = settings.flagSetting('QUIET');

// The server: publish id 0, the pool the connectors below publish into.
require('./server.js');

const qvx = settings.loadModule();  // the server's, loaded once its settings were checked
for (const name of ['RTMPConnector', 'RTSPConnector', 'NetConnection', 'RTSPConnection']) {
  if (Object.getPrototypeOf(qvx[name].prototype) !== EventEmitter.prototype)
    Object.setPrototypeOf(qvx[name].prototype, EventEmitter.prototype);
}

// Lines escaped whole: a text a peer chose (a name, a status description) stays one line, uncoloured.
function log(...args) {
  if (!quiet) console.log(settings.escaped(require('node:util').format(...args)));
}

// Failures are printed even with QUIET=1.
function warn(...args) {
  console.error(settings.escaped(require('node:util').format(...args)));
}

// The longest wait after refused logins.
const MAX_BACKOFF_MS = 5 * 60 * 1000;

function inSeconds(ms) {
  return ms % 1000 === 0 ? `${ms / 1000} s` : `${(ms / 1000).toFixed(1)} s`;
}

// The wait after the n-th refusal in a row: RETRY_MS doubled n times, at most five minutes.
function backOff(n) {
  return Math.min(retryMs * 2 ** Math.min(n, 20), MAX_BACKOFF_MS);
}

// What an upstream says in words may name the stream with its token (ours does): query values masked.
function upstreamText(text) {
  return settings.shownText(String(text).replace(/\s+/g, ' '));
}

function later(ms, refused) {
  return `pulling again in ${inSeconds(ms)}${refused ? ' (longer after each refusal, up to 5 min)' : ''}`;
}

// ---- edge: rtmp://[user:password@]host[:port]/app[/instance]/stream ----

const rtmpOptions = qvx.createRTMPOptions(false);
rtmpOptions.connectTimeout = connectTimeout;
rtmpOptions.pullIdleTimeout = idleTimeout;
const rtmpConnector = qvx.createRTMPConnector(rtmpOptions);
rtmpConnector.on('error', (error) => warn('rtmp connector:', error.message));

// What the module's codes mean here, in words (the log has the code and the line behind them).
function closeWords(code, message, connected) {
  switch (code) {
    case 0: return 'closed';
    case 2: return connected ? 'the upstream stopped answering (timed out)'
      : `no answer within ${inSeconds(connectTimeout * 1000)}`;
    case 8: return 'the network is unreachable';
    case 9: return 'the host is unreachable';
    case 12: return 'connection refused (nothing listens there)';
    case 14: return connected ? 'the upstream closed the connection'
      : 'the upstream closed the connection without answering the connect (is the application right?)';
    case 23: return `cannot resolve host "${source.host}"`;
    case 54: return 'the upstream reset the connection';
    case 63: return 'the module cannot use this URL';
    default: return message || `code ${code}`;
  }
}

// The upstream closed or reset the connection.
function hungUp(code) {
  return code === 14 || code === 54;
}

// Statuses that end a pulled play, in words. Our own server ends a live play when its publisher leaves
// (nginx keeps the player waiting, and the idle bound drops a play that brings nothing).
const lostStatus = {
  'NetStream.Play.StreamNotFound': 'the upstream has no such stream',
  'NetStream.Play.UnpublishNotify': "the upstream's publisher left",
  'NetStream.Play.Stop': 'the upstream stopped the play',
  'NetStream.Play.Failed': 'the upstream could not play it',
};

// The answer to an Adobe-style login challenge ("authmod=adobe"), as RTMP clients compute it.
function adobeResponse(user, password, params) {
  const md5 = (text) => crypto.createHash('md5').update(text).digest('base64');
  const challenge = crypto.randomBytes(4).toString('hex');
  const response = md5(md5(user + (params.get('salt') || '') + password) +
    (params.get('opaque') || params.get('challenge') || '') + challenge);
  let query = `?authmod=adobe&user=${encodeURIComponent(user)}&challenge=${challenge}&response=${encodeURIComponent(response)}`;
  if (params.get('opaque')) query += `&opaque=${encodeURIComponent(params.get('opaque'))}`;
  return query;
}

// Failed attempts in a row (refused logins, upstreams that hang up before any media): each waits longer.
let edgeRefusals = 0;

// How often an attempt asks the module whether media has come yet (until it has).
const MEDIA_CHECK_MS = 500;

// One attempt. auth: the login query the upstream asked for (Adobe-style), appended to the application.
function pullEdge(auth = '', answeredChallenge = false) {
  const cut = source.path.lastIndexOf('/');
  const hostPort = source.port === null ? source.host : `${source.host}:${source.port}`;
  // The login never goes to the module: the upstream gets it only when it asks for it.
  const app = `${source.scheme}://${hostPort}${source.path.slice(0, cut)}${auth}`;
  const stream = source.path.slice(cut + 1) + source.query;
  const conn = rtmpConnector.createConnection();
  if (!conn) {
    warn(`edge     cannot make a connection; ${later(retryMs)}`);
    return setTimeout(pullEdge, retryMs);
  }
  if (!auth) log(`edge     pulling ${source.shown}`);
  const attempt = { over: false, closed: false, connected: false, playing: false, media: false, check: null };
  // Ends the attempt once: says why, and pulls again after the pause (or at once, for a login step).
  const end = (why, delay, refused = false) => {
    if (attempt.over) return;
    attempt.over = true;
    clearInterval(attempt.check);
    if (why) warn(`edge     ${source.shown}: ${why}; ${later(delay, refused)}`);
    if (!attempt.closed) conn.close();
    if (delay >= 0) setTimeout(pullEdge, delay);
  };
  const refusedLogin = (why) => end(why, backOff(++edgeRefusals), true);
  const loginStep = (query, challenged) => {
    end('', -1);
    pullEdge(query, challenged);
  };
  // Before the connect is answered, what goes wrong is told by the connect's own failure below.
  conn.on('error', (error) => {
    if (attempt.connected && !attempt.over) warn(`edge     ${source.shown}: ${error.message.replace(/\s+/g, ' ')}`);
  });
  // The first media of the pull makes it a success: the waits start again from RETRY_MS.
  const watchMedia = () => {
    attempt.check = setInterval(() => conn.stat((error, stats) => {
      if (error || attempt.over || attempt.media || !stats) return;
      if ((stats.streams || []).some((s) => s.totalAudioPacketRecv + s.totalVideoPacketRecv > 0)) {
        attempt.media = true;
        edgeRefusals = 0;
        clearInterval(attempt.check);
      }
    }), MEDIA_CHECK_MS);
  };
  conn._internalCallback = (event, value, info) => {
    if (event === 'close' && value === 0) {
      attempt.closed = true;
      const why = `connection closed: ${closeWords(info.code, info.message, attempt.connected)}`;
      // Hanging up before any media is how some upstreams refuse a play (nginx when its on_play hook
      // says no): tried again like a refusal, later each time, not every RETRY_MS for ever.
      if (hungUp(info.code) && !attempt.media) {
        return end(attempt.connected ? `${why} before sending any media (it may have refused the stream)` : why,
          backOff(++edgeRefusals), true);
      }
      end(why, retryMs);
    } else if (event === 'close') {
      end(info.code === 2 ? `nothing received for ${inSeconds(idleTimeout * 1000)}`
        : `the stream ended (${info.message})`, retryMs);
    } else if (event === 'command' && value.name === 'onStatus') {
      const status = value.args[0] || {};
      if (status.code === 'NetStream.Play.Start' && !attempt.playing) {
        attempt.playing = true;
        log(`edge     ${source.shown} -> live/${edgeName}`);
      } else if (lostStatus[status.code]) {
        end(`${lostStatus[status.code]} (${status.code}${status.description ? `: ${upstreamText(status.description)}` : ''})`,
          retryMs);
      }
    }
  };
  conn.__connect__(app, {}, [], (call, error) => {
    if (attempt.over) return;
    if (error) {
      const why = `cannot connect: ${error.reason ? closeWords(error.code, error.reason, false) : error.message}`;
      // An upstream that hangs up on the connect (nginx without such an application) refuses it.
      return error.reason && hungUp(error.code) ? end(why, backOff(++edgeRefusals), true) : end(why, retryMs);
    }
    if (!call || call.name !== '_result') return refusedConnect(call);
    attempt.connected = true;
    conn.__call__({
      name: 'createStream',
      args: [null],
      callback: (answer, error) => {
        if (error) return end(`createStream failed: ${error.message}`, retryMs);
        const streamId = answer && answer.name === '_result' && answer.args[0];
        if (!streamId) return end('the upstream gave no stream (createStream refused)', retryMs);
        conn.__createStream__(streamId, (e1) => {
          if (e1) return end(`no local stream: ${e1.message}`, retryMs);
          conn.__edgeStream__(streamId, stream, edgeName, [], (e2) => {
            if (e2) end(`the pull could not start: ${e2.message}`, retryMs);
            else if (!attempt.over) watchMedia();
          });
        });
      },
    });
  });

  // The upstream said no to the connect: a login it asks for, a login it refused, or a plain refusal.
  function refusedConnect(call) {
    const info = (call && call.args[0]) || {};
    const code = info.code || (call ? call.name : 'no answer');
    const description = String(info.description || '');
    const said = upstreamText(description);
    if (/authmod=adobe/.test(description)) {
      if (/reason=(authfailed|nosuchuser)/.test(description) || (answeredChallenge && /reason=needauth/.test(description)))
        return refusedLogin('the upstream refused the login (wrong user name or password)');
      if (!source.user) return refusedLogin('the upstream asks for a login and SOURCE has none');
      const reasons = description.slice(description.indexOf('?') + 1);
      if (/reason=needauth/.test(description)) return loginStep(adobeResponse(source.user, source.password,
        new URLSearchParams(reasons)), true);
      if (!auth) return loginStep(`?authmod=adobe&user=${encodeURIComponent(source.user)}`, false);
      return refusedLogin(`the upstream refused the login (${said})`);
    }
    if (code === 'NetConnection.Connect.Rejected')
      return refusedLogin(`the upstream refused the connect (${said || code})`);
    return end(`the upstream answered ${code}${said ? `: ${said}` : ''}`, retryMs);
  }
}

// ---- ingest: an RTSP source republished under a local name ----

const rtspConnector = qvx.createRTSPConnector({ numOfThreads: 2, publishId: 0, activeCheckInterval: 60,
  activeConnTimeout: 0, deadConnTimeout: idleTimeout });
rtspConnector.on('error', (error) => warn('rtsp connector:', error.message));

let cameraRefusals = 0;

function ingest() {
  const conn = rtspConnector.createConnection();
  if (!conn) {
    warn(`ingest   cannot make a connection; ${later(retryMs)}`);
    return setTimeout(ingest, retryMs);
  }
  log(`ingest   pulling ${rtsp.shown}`);
  const attempt = { over: false, closed: false, playing: false };
  const end = (why, delay, refused = false) => {
    if (attempt.over) return;
    attempt.over = true;
    warn(`ingest   ${rtsp.shown}: ${why}; ${later(delay, refused)}`);
    if (!attempt.closed) conn.close();
    setTimeout(ingest, delay);
  };
  // The RTSP side's words come with the outcome they explain: the connect's error, or the close.
  conn.on('error', (error) => warn(`ingest   ${rtsp.shown}: ${error.message}`));
  conn._internalCallback = (event, info) => {
    if (event !== 'close') return;
    attempt.closed = true;
    const why = (info && info.detail) || 'the source ended the session';
    end(attempt.playing ? `the ingest ended: ${why}` : `cannot ingest: ${why}`, retryMs);
  };
  conn.__connect__(rtsp.text, { streamName: cameraName, overTCP: overTcp }, (error, publishId, streamName) => {
    if (attempt.over) return;
    if (error) {
      const why = error.detail || error.reason || error.message;
      if (/^401\b/.test(why))
        return end(`the camera refused the login (${why})`, backOff(++cameraRefusals), true);
      return end(`cannot ingest: ${why}`, retryMs);
    }
    attempt.playing = true;
    cameraRefusals = 0;
    log(`ingest   ${rtsp.shown} -> live/${streamName}`);
  });
}

rtmpConnector.start((error) => {
  if (error) return warn(`rtmp connector: ${error.message}`);
  if (source) pullEdge();
});
rtspConnector.start((error) => {
  if (error) return warn(`rtsp connector: ${error.message}`);
  if (rtsp) ingest();
});

function shutdown() {
  rtmpConnector.close();
  rtspConnector.close();
  process.exit(0);
}
process.on('SIGINT', shutdown);
process.on('SIGTERM', shutdown);
