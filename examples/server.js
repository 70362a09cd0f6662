'use strict';
// An RTMP server in JavaScript over the qvxjs module: applications "live" (publish, and play what is
// published there) and "vod" (files from ./video only; publishing refused), every client accepted.
// Prints one line per connect, publish, play and close.
//
//   PORT=1935 node examples/server.js
//   ffmpeg -re -i in.flv -c copy -f flv rtmp://127.0.0.1:1935/live/cam
//   ffplay rtmp://127.0.0.1:1935/live/cam        ffplay rtmp://127.0.0.1:1935/vod/sample.flv
const path = require('node:path');
const fs = require('node:fs');
const util = require('node:util');
const { EventEmitter } = require('node:events');

// The settings first: a bad one is told even before the module is built.
const settings = require('./settings.js');
const { port, host, mediaFolder, threads, quiet, acceptAll, maxLag, publisherTimeout } = settings.serverSettings();

const qvx = settings.loadModule();

// The module's objects report through emit: give them EventEmitter's.
for (const name of ['RTMPServer', 'RTMPClient', 'Application']) {
  if (Object.getPrototypeOf(qvx[name].prototype) !== EventEmitter.prototype)
    Object.setPrototypeOf(qvx[name].prototype, EventEmitter.prototype);
}

// Every line is escaped whole: whatever part of it a client chose, it stays one line, uncoloured.
function log(...args) {
  if (!quiet) console.log(settings.escaped(util.format(...args)));
}

function warn(...args) {
  console.error(settings.escaped(util.format(...args)));
}

const options = qvx.createRTMPOptions(true);
options.rtmpPort = port;
options.rtmpHost = host;
options.mediaFolders = [mediaFolder + path.sep];
if (threads) options.numOfThreads = threads;
options.maxPlayerLag = maxLag;
options.idlePublisherTimeout = publisherTimeout;

const server = qvx.createRTMPServer(options);
server.on('error', (error) => warn('server error:', error.message));
// The clients with a connect line and no close line yet: a stop waits for their close lines (their
// reports come after the server's own "close"), so that "server closed" is the last line.
const open = new Set();
let serverClosed = false;
server.on('close', () => {
  serverClosed = true;
  allClosed();
});

function allClosed() {
  if (!serverClosed || open.size !== 0) return;
  log('server closed');
  if (stopping) process.exit(0);
}

// A new TCP client: accepted (ACCEPT=0 rejects every one, for tests). A connect to an application
// nobody registered has been refused by the module already.
server._internalCallback = function (event, info) {
  if (event === 'connect') {
    this.accept(info, acceptAll);
  } else if (event === 'reject') {
    log(`refused  ${info.clientId} ${printable(settings.shownName(info.app))} from ${info.peerAddress.address}:` +
      `${info.peerAddress.port} is not served here (${Object.keys(APPLICATIONS).join(' and ')} are)`);
  }
};

function streamName(call) {
  return typeof call.args[0] === 'string' ? call.args[0] : '';
}

// Names are the client's choice: printed cut to a length a terminal can show, control characters
// escaped.
function printable(name) {
  return settings.escaped(name.length > 200 ? `${name.slice(0, 200)}... (${name.length} characters)` : name);
}

// What a client asked for, as the console shows it: query values (tokens) masked, as in the log.
function shown(client, name) {
  return printable(settings.shownName(`${client.appName || ''}${name}`));
}

// Why a connection closed, in words (the code and the line stay in the module's log).
function closeReason(info) {
  if (info.code === 0) return 'closed by the server';
  if (info.code === 14) return 'closed by the client';
  if (info.code === 46) return 'does not keep up with the stream';  // "queue is full"
  return info.message;
}

// The file a stream name plays, as the module maps it: "mp4:NAME" is the file NAME, "mp3:NAME" NAME.mp3,
// any other NAME is NAME.flv unless it ends in ".flv" already (prefixes and ".flv" in any case; the rest
// keeps its case). The query is no part of it.
function fileNameOf(name) {
  const bare = name.split('?')[0];
  if (/^mp4:/i.test(bare)) return bare.slice(4);
  if (/^mp3:/i.test(bare)) return `${bare.slice(4)}.mp3`;
  return /\.flv$/i.test(bare) ? bare : `${bare}.flv`;
}

function leadsOut(file) {
  return file.startsWith('/') || file.includes('\\') || file.split('/').includes('..');
}

// Why no file can have the name, in words, or null.
function nameFailure(file) {
  if (leadsOut(file)) return `${printable(file)} leads out of the media folder, which is not played from`;
  if (/[\x00-\x1f\x7f]/.test(file)) return `${printable(file)} holds a control character, which no file played here has`;
  return null;
}

// Why a play failed, in words; where the media folder is only for the console (a player is not told).
function playFailure(plays, name, error, where = ` ${mediaFolder}`) {
  if (error.message === 'ENOTFOUND') {
    if (plays === 'live') return `nothing is published as ${printable(name.split('?')[0])} (play again once it is)`;
    const file = fileNameOf(name);
    return nameFailure(file) || `no file ${printable(file)} in the media folder${where}`;
  }
  // A FIFO or a device named like a media file: never opened (it could wait for ever).
  if (error.code === 44) return `${printable(fileNameOf(name))} is not a regular file`;
  // The file is there, but it is empty, not FLV or broken right after its header: which, the caller
  // finds out (flvTrouble).
  if (error.code === 30) return `${printable(fileNameOf(name))} is not an FLV file that can be played`;
  return error.reason || error.message;
}

// playFailure, with what is wrong with a file that is not FLV enough to play.
async function playFailureOf(plays, name, error, where) {
  const why = playFailure(plays, name, error, where);
  if (error.code !== 30 || leadsOut(fileNameOf(name))) return why;
  const file = path.join(mediaFolder, fileNameOf(name));
  const trouble = await fs.promises.stat(file).then((stat) => flvTrouble(file, stat.size), () => null);
  return trouble ? `${why} (it ${trouble})` : why;
}

// The play of a player that left before it could be answered (ffmpeg and ffprobe ask for the length
// first and leave at once when told the name does not play): why it would have failed, as far as the
// media folder and the live streams tell, for the one line every failed play has.
async function leftFailure(plays, name) {
  const bare = name.split('?')[0];
  if (plays === 'live' || (plays === 'any' && pool().exists(bare))) {
    return pool().exists(bare) ? 'the player left before its play began'
      : `nothing is published as ${printable(bare)} (play again once it is)`;
  }
  const file = fileNameOf(name);
  const badName = nameFailure(file);
  if (badName) return badName;
  let stat;
  try {
    stat = await fs.promises.stat(path.join(mediaFolder, file));
  } catch {
    return `no file ${printable(file)} in the media folder ${mediaFolder}`;
  }
  if (!stat.isFile()) return `${printable(file)} is not a regular file`;
  const trouble = await flvTrouble(path.join(mediaFolder, file), stat.size);
  return trouble ? `${printable(file)} is not an FLV file that can be played (it ${trouble})`
    : 'the player left before its play began';
}

// What the module's check finds wrong with an FLV (see FLVUtils::CheckFlvHeader and CheckFirstTag),
// in its words, or null: a header that says "FLV" and where the body starts, and a first tag of a kind
// FLV has whose data ends within the file.
async function flvTrouble(file, size) {
  let handle;
  try {
    handle = await fs.promises.open(file, 'r');
    const head = Buffer.alloc(9);
    const { bytesRead } = await handle.read(head, 0, 9, 0);
    if (size === 0) return 'is empty';
    if (bytesRead < 9 || head.toString('latin1', 0, 3) !== 'FLV') return 'is not FLV';
    const body = head.readUInt32BE(5);
    if (body < 9 || body > size) return 'has a broken FLV header';
    const prefix = Buffer.alloc(15);
    const got = (await handle.read(prefix, 0, 15, body)).bytesRead;
    if (got < 15) return 'holds no tag after its FLV header';
    if (![8, 9, 18].includes(prefix[4]) || body + 15 + prefix.readUIntBE(5, 3) > size)
      return 'has a broken tag after its FLV header';
    return null;
  } catch {
    return null;
  } finally {
    await handle?.close();
  }
}

let defaultPool = null;
function pool() {
  if (!defaultPool) defaultPool = qvx.getDefaultPublishPool();
  return defaultPool;
}

// ECLOSED: the client has gone meanwhile; its close line says so.
function done(what) {
  return (error) => {
    if (error && error.message !== 'ECLOSED') warn(`${what} failed: ${error.message}`);
  };
}

// What a client asks for once its application accepted it.
function onClientEvent(client, event, a, b) {
  switch (event) {
    case 'command':
      return onCommand(client, a);
    case 'close':
      if (a === 0) {
        log(`close    ${client.clientId} ${closeReason(b)}`);
        if (open.delete(client)) allClosed();
      }
      return undefined;
    default:
      return undefined;
  }
}

// What each application serves: what a play may find ("live" streams or "file"s), and whether it
// takes publishers. Live names are the server's: only `live` publishes and plays them.
const APPLICATIONS = {
  live: { plays: 'live', publish: true },
  vod: { plays: 'file', publish: false },
};

function onCommand(client, call) {
  const serves = APPLICATIONS[client.application];
  switch (call.name) {
    case 'createStream':
      client.__createStream__((error, streamId) => {
        if (error) call.echo('_error', null);
        else call.echo('_result', null, streamId);
      });
      break;
    case 'publish': {
      const name = streamName(call);
      const { streamId, channelId } = call;
      log(`publish  ${client.clientId} ${shown(client, name)}`);
      // The publisher is made by the connection; the status reply is the application's.
      const status = (level, code, description) =>
        client.__call__({ name: 'onStatus', streamId, channelId, args: [null, { level, code, description }] });
      if (!serves.publish) {
        log(`refused  ${client.clientId} ${client.application} plays files only`);
        status('error', 'NetStream.Publish.BadName', `${client.application} plays files only: nothing can be published there.`);
        break;
      }
      client.__createPublisher__(call, (error) => {
        if (error) {
          warn(`publish failed ${client.clientId} ${shown(client, name)}: ${error.reason || error.message}`);
          status('error', 'NetStream.Publish.BadName', `${printable(settings.shownName(name))} cannot be published.`);
          return;
        }
        client.sendUserCtrl(0, streamId, done('stream begin'));
        status('status', 'NetStream.Publish.Start', `${printable(settings.shownName(name))} is now published.`);
      });
      break;
    }
    case 'play': {
      const name = streamName(call);
      const { streamId, channelId } = call;
      log(`play     ${client.clientId} ${shown(client, name)}`);
      // The player is made by the connection; a failure is the application's to report.
      client.__createPlayer__(call, serves.plays, (error) => {
        if (!error) return;
        // ECLOSED: the player has gone (ffmpeg's leave as soon as getStreamLength says the name does not
        // play); its failed play is still told, with nobody left to tell but the console.
        if (error.message === 'ECLOSED') {
          leftFailure(serves.plays, name).then((why) => warn(`play failed ${client.clientId} ${shown(client, name)}: ${why}`));
          return;
        }
        playFailureOf(serves.plays, name, error, '').then((why) => {
          const where = error.message === 'ENOTFOUND' && why.startsWith('no file ') ? ` ${mediaFolder}` : '';
          warn(`play failed ${client.clientId} ${shown(client, name)}: ${why}${where}`);
          const code = error.message === 'ENOTFOUND' ? 'NetStream.Play.StreamNotFound' : 'NetStream.Play.Failed';
          client.__call__({ name: 'onStatus', streamId, channelId,
            args: [null, { level: 'error', code, description: `${printable(settings.shownName(name))} cannot be played: ${why}.` }] });
        });
      });
      break;
    }
    case 'closeStream':
      client.__closeStream__(call.streamId, done('closeStream'));
      break;
    case 'seek':
      client.__seek__(call);
      break;
    case 'pause':
      client.__pauseRAW__(call);
      break;
    case 'deleteStream':
      client.deleteStream(call);
      break;
    case 'FCPublish':
      client.FCPublish(call);
      break;
    case 'FCUnpublish':
      client.FCUnpublish(call);
      break;
    case 'releaseStream':
      client.releaseStream(call);
      break;
    case 'getStreamLength':
      client.getStreamLength(call);
      break;
    default:
      // Anything else has the connection's own answer.
      client.__seek__(call);
      break;
  }
}

function makeApplication(name) {
  const app = qvx.createApplication(name);
  app.on('error', (error) => warn(`${name} error:`, error.message));
  app._internalCallback = function (event, call) {
    if (event !== 'command') return;
    const client = call.client;
    client.application = name;
    client.appName = name + '/';
    // ECLOSED: an answer to a client that has just left; its close line says so.
    client.on('error', (error) => {
      if (error.message !== 'ECLOSED') warn(`client ${client.clientId}:`, error.message);
    });
    client._internalCallback = function (ev, a, b) {
      onClientEvent(this, ev, a, b);
    };
    log(`connect  ${client.clientId} ${name} from ${client.peerAddress.address}:${client.peerAddress.port}`);
    open.add(client);
    this.accept(call, client, true);
  };
  return app;
}

server.register(makeApplication('live'));
server.register(makeApplication('vod'));

server.start((error, boundPort) => {
  if (error) {
    // "Failed to start server[code:5]. Reason: address in use."
    const code = Number((/\[code:(\d+)\]/.exec(error.message) || [])[1]);
    const why = code === 5 ? `port ${port} is in use by another program: pick another PORT (PORT=0 picks a free one)`
      : code === 4 ? `${host} is not an address of this machine: pick another HOST (0.0.0.0: every address)`
        : code === 6 ? `no permission to listen on port ${port}: pick another PORT, from 1024 up`
          : error.message;
    warn(`cannot listen on ${host}:${port}: ${why}`);
    process.exit(1);
  }
  if (!fs.existsSync(mediaFolder)) warn(`note: media folder ${mediaFolder} does not exist`);
  // The port bound: PORT=0 lets the system pick one.
  log(`listening on rtmp://${host}:${boundPort} (media ${mediaFolder})`);
});

// The close lines of the clients still there come once the server has closed them; a report that
// never came would not keep the process from ending for long.
let stopping = false;
function stop() {
  if (stopping) return;
  stopping = true;
  setTimeout(() => process.exit(0), 5000).unref();
  server.close();
  allClosed();
}
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
