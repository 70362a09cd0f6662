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

function log(...args) {
  if (!quiet) console.log(...args);
}

const options = qvx.createRTMPOptions(true);
options.rtmpPort = port;
options.rtmpHost = host;
options.mediaFolders = [mediaFolder + path.sep];
if (threads) options.numOfThreads = threads;
options.maxPlayerLag = maxLag;
options.idlePublisherTimeout = publisherTimeout;

const server = qvx.createRTMPServer(options);
server.on('error', (error) => console.error('server error:', error.message));
server.on('close', () => log('server closed'));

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

// Names are the client's choice: printed cut to a length a terminal can show.
function printable(name) {
  return name.length > 200 ? `${name.slice(0, 200)}... (${name.length} characters)` : name;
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

// Why a play failed, in words; where the media folder is only for the console (a player is not told).
function playFailure(plays, name, error, where = ` ${mediaFolder}`) {
  if (error.message === 'ENOTFOUND') {
    if (plays === 'live') return `nothing is published as ${printable(name.split('?')[0])} (play again once it is)`;
    const file = fileNameOf(name);
    if (file.startsWith('/') || file.includes('\\') || file.split('/').includes('..'))
      return `${printable(file)} leads out of the media folder, which is not played from`;
    return `no file ${printable(file)} in the media folder${where}`;
  }
  // The file is there, but it is empty or not FLV, or its index cannot be built.
  if (error.code === 30) return `${printable(fileNameOf(name))} is not an FLV file that can be played (empty, or not FLV)`;
  return error.reason || error.message;
}

// ECLOSED: the client has gone meanwhile; its close line says so.
function done(what) {
  return (error) => {
    if (error && error.message !== 'ECLOSED') console.error(`${what} failed: ${error.message}`);
  };
}

// What a client asks for once its application accepted it.
function onClientEvent(client, event, a, b) {
  switch (event) {
    case 'command':
      return onCommand(client, a);
    case 'close':
      if (a === 0) log(`close    ${client.clientId} ${closeReason(b)}`);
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
          console.error(`publish failed ${client.clientId} ${shown(client, name)}: ${error.reason || error.message}`);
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
        // ECLOSED: the player has gone (ffmpeg's leave as soon as getStreamLength says the name is missing).
        if (!error || error.message === 'ECLOSED') return;
        const why = playFailure(serves.plays, name, error);
        console.error(`play failed ${client.clientId} ${shown(client, name)}: ${why}`);
        const code = error.message === 'ENOTFOUND' ? 'NetStream.Play.StreamNotFound' : 'NetStream.Play.Failed';
        client.__call__({ name: 'onStatus', streamId, channelId,
          args: [null, { level: 'error', code,
            description: `${printable(settings.shownName(name))} cannot be played: ${playFailure(serves.plays, name, error, '')}.` }] });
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
  app.on('error', (error) => console.error(`${name} error:`, error.message));
  app._internalCallback = function (event, call) {
    if (event !== 'command') return;
    const client = call.client;
    client.application = name;
    client.appName = name + '/';
    // ECLOSED: an answer to a client that has just left; its close line says so.
    client.on('error', (error) => {
      if (error.message !== 'ECLOSED') console.error(`client ${client.clientId}:`, error.message);
    });
    client._internalCallback = function (ev, a, b) {
      onClientEvent(this, ev, a, b);
    };
    log(`connect  ${client.clientId} ${name} from ${client.peerAddress.address}:${client.peerAddress.port}`);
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
    console.error(`cannot listen on ${host}:${port}: ${why}`);
    process.exit(1);
  }
  if (!fs.existsSync(mediaFolder)) console.error(`note: media folder ${mediaFolder} does not exist`);
  // The port bound: PORT=0 lets the system pick one.
  log(`listening on rtmp://${host}:${boundPort} (media ${mediaFolder})`);
});

function stop() {
  server.close();
  process.exit(0);
}
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
