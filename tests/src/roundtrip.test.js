'use strict';
// A server and a connector of this process talking to each other over loopback: what crosses between
// an RTMPClient and a NetConnection (calls answered with echo, plays, the limits on what one call may
// build and on what one connection may ask for).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { load } = require('./helper');
const peers = require('./peers');
const { makeFlv } = require('./flv');

const qvx = load();

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
  })]).finally(() => clearTimeout(timer));
}

// A server on a free loopback port whose application "live" accepts every client and answers
// createStream and play as an application would; other commands get the connection's own answer.
// With playSource, a play asks what playSource(name) says it may find ('live', 'file', 'any'), and a
// publish is taken.
async function ourServer({ mediaFolders, playSource } = {}) {
  const options = qvx.createRTMPOptions(true);
  options.rtmpHost = '127.0.0.1';
  options.rtmpPort = await peers.freePort();
  if (mediaFolders) options.mediaFolders = mediaFolders;
  const server = qvx.createRTMPServer(options);
  server.emit = () => {};
  server._internalCallback = function (event, info) {
    if (event === 'connect') this.accept(info, true);
  };
  const clients = [];
  const plays = [];
  const closes = [];
  const app = qvx.createApplication('live');
  app.emit = () => {};
  app._internalCallback = function (event, call) {
    const client = call.client;
    client.emit = () => {};
    clients.push(client);
    client._internalCallback = (name, command, info) => {
      if (name === 'close' && command === 0) closes.push(info);
      if (name !== 'command') return;
      if (command.name === 'createStream') {
        client.__createStream__((error, id) => (error ? command.echo('_error', null) : command.echo('_result', null, id)));
      } else if (command.name === 'play') {
        const answer = (error, text, live) => plays.push({ name: command.args[0], error, text, live });
        if (playSource) client.__createPlayer__(command, playSource(command.args[0]), answer);
        else client.__createPlayer__(command, answer);
      } else if (command.name === 'publish' && playSource) {
        client.__createPublisher__(command, (error) => {
          if (!error) {
            client.__call__({ name: 'onStatus', streamId: command.streamId, channelId: command.channelId,
              args: [null, { level: 'status', code: 'NetStream.Publish.Start' }] });
          }
        });
      } else {
        client.__seek__(command);
      }
    };
    this.accept(call, client, true);
  };
  server.register(app);
  let error;
  server.start((e) => (error = e));
  assert.equal(error, null);
  return { server, clients, plays, closes, url: `rtmp://127.0.0.1:${options.rtmpPort}/live` };
}

// A started connector and one NetConnection connected to url, with its commands and close recorded.
async function connected(url) {
  const connector = qvx.createRTMPConnector(qvx.createRTMPOptions(false));
  connector.emit = () => {};
  let error;
  connector.start((e) => (error = e));
  assert.equal(error, null);
  const conn = connector.createConnection();
  const seen = { commands: [], closed: false };
  conn.emit = () => {};
  conn._internalCallback = (name, value) => {
    if (name === 'command') {
      seen.commands.push(value);
      if (seen.onCommand) seen.onCommand(value);
    }
    if (name === 'close' && value === 0) seen.closed = true;
  };
  const answer = await withTimeout(new Promise((resolve) => conn.__connect__(url, {}, [], resolve)), 10000, 'connect');
  assert.equal(answer.name, '_result');
  const call = (name, args, streamId = 0) =>
    new Promise((resolve) => conn.__call__({ name, args, streamId, callback: resolve }));
  const send = (name, args, streamId = 0) => conn.__call__({ name, args, streamId });
  return { connector, conn, seen, call, send };
}

async function until(condition, what, ms = 10000) {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await peers.sleep(10);
  }
}

test('a call from the server answered with echo on the NetConnection reaches the server\'s callback', async () => {
  const ours = await ourServer();
  const { connector, seen } = await connected(ours.url);
  try {
    await until(() => ours.clients.length === 1, 'the client on the server');
    seen.onCommand = (call) => {
      if (call.name === 'ping') call.echo('_result', null, 'pong', call.args[0]);
    };
    const reply = await withTimeout(new Promise((resolve) =>
      ours.clients[0].__call__({ name: 'ping', args: [null, 'hello'], callback: resolve })), 5000, 'the echoed reply');
    assert.equal(reply.name, '_result');
    assert.deepEqual(reply.args, ['pong', 'hello']);
  } finally {
    connector.close();
    ours.server.close();
  }
});

test('a play answers the file name the stream name maps to, from the folders set before start', async (t) => {
  if (!peers.hasTool('ffmpeg')) return t.skip('ffmpeg missing');
  const { dir } = makeFlv({ seconds: 1 });
  // Not ./video: the folder list set on the options is the one the server uses.
  fs.renameSync(path.join(dir, 'sample.flv'), path.join(dir, 'clip.flv'));
  const ours = await ourServer({ mediaFolders: [dir] });
  const { connector, call, send } = await connected(ours.url);
  try {
    for (const [name, expected] of [['clip', 'clip.flv'], ['clip.flv?start=0', 'clip.flv']]) {
      const created = await withTimeout(call('createStream', [null]), 5000, 'createStream');
      assert.equal(created.name, '_result');
      const before = ours.plays.length;
      send('play', [null, name], created.args[0]);
      await until(() => ours.plays.length > before, `the play of ${name}`);
      const played = ours.plays.at(-1);
      assert.equal(played.error, null, `${name}: ${played.error && played.error.message}`);
      assert.equal(played.text, expected);
      assert.equal(played.live, false);
    }
  } finally {
    connector.close();
    ours.server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// A list of a file and a live stream: the application asks 'file' for the file and 'live' for live-x,
// which is appended (reset 0) while the file plays. The appended item keeps its own source: its answer
// says live, and once the file has ended the live stream plays, not a file of its name.
test('an appended item keeps the source its play was asked with', async (t) => {
  if (!peers.hasTool('ffmpeg')) return t.skip('ffmpeg missing');
  // Twice the 15 s a file play sends ahead: it waits on its clock long enough for the pause to come.
  const { dir } = makeFlv({ seconds: 30 });
  const ours = await ourServer({ mediaFolders: [dir], playSource: (name) => (name.startsWith('live-') ? 'live' : 'file') });
  const publisher = peers.startPublisher(`${ours.url}/live-x`);
  const { connector, conn, seen, call, send } = await connected(ours.url);
  try {
    // The live stream is there before the list is made.
    const watcher = await connected(ours.url);
    const probe = await withTimeout(watcher.call('createStream', [null]), 5000, 'createStream');
    const end = Date.now() + 20000;
    while (!ours.plays.some((p) => p.name === 'live-x' && p.live)) {
      if (Date.now() > end) throw new Error('live-x is not published');
      const asked = ours.plays.length;
      watcher.send('play', [null, 'live-x', -1, -1, 1], probe.args[0]);
      await until(() => ours.plays.length > asked, 'the probe answered');
      await peers.sleep(50);
    }
    watcher.connector.close();

    const created = await withTimeout(call('createStream', [null]), 5000, 'createStream');
    const id = created.args[0];
    await new Promise((resolve) => conn.__createStream__(id, resolve));  // its statuses reach us
    const codes = () => seen.commands.filter((c) => c.name === 'onStatus' && c.streamId === id).map((c) => c.args[0] && c.args[0].code);
    const before = ours.plays.length;
    // Paused, the file still plays when the item is appended; resumed, it is sent to its end at once.
    send('play', [null, 'sample', -2, -1, 1], id);
    send('pause', [null, true, 0], id);
    send('play', [null, 'live-x', -2, -1, 0], id);
    await until(() => ours.plays.length >= before + 2, 'both plays answered');
    send('pause', [null, false, 0], id);
    const [file, live] = ours.plays.slice(before);
    assert.deepEqual([file.name, file.error, file.live], ['sample', null, false]);
    assert.deepEqual([live.name, live.error, live.live], ['live-x', null, true]);
    // The file plays to its end, then the live stream starts: two starts, and nothing not found.
    await until(() => codes().filter((c) => c === 'NetStream.Play.Start').length >= 2 ||
      codes().includes('NetStream.Play.StreamNotFound'), 'the list moving on', 20000);
    assert.ok(!codes().includes('NetStream.Play.StreamNotFound'), codes().join(', '));
    assert.equal(codes().filter((c) => c === 'NetStream.Play.Start').length, 2, codes().join(', '));
    assert.ok(!codes().includes('NetStream.Play.Complete'), `the list ends on the live stream: ${codes().join(', ')}`);
  } finally {
    if (publisher) await publisher.stop();
    connector.close();
    ours.server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('one call builds at most the value cap, counted over all its arguments; long names are refused alike', async () => {
  const ours = await ourServer();
  const { connector, conn } = await connected(ours.url);
  const pool = new qvx.PublishPool(false, {});
  const pipe = pool.createPublishPipe('capped');
  try {
    await until(() => ours.clients.length === 1, 'the client on the server');
    const client = ours.clients[0];
    const many = new Array(5e6);
    const half = () => new Array(600000).fill(0);
    const longName = 'n'.repeat(260);
    // The sanitizer build takes each value from the heap, several times slower.
    const limitMs = process.env.QVX_SANITIZER ? 30000 : 5000;
    const cases = [
      ['RTMPClient.__call__', (d) => client.__call__(d)],
      ['NetConnection.__call__', (d) => conn.__call__(d)],
      ['PublishPipe.__feed__', (d) => pipe.__feed__({ type: 20, ...d })],
    ];
    for (const [what, send] of cases) {
      for (const [label, description] of [
        ['five million arguments', { name: 'x', args: many }],
        ['two arguments of 600,000 values each', { name: 'x', args: [half(), half()] }],
        ['a name of 260 characters', { name: longName, args: [] }],
      ]) {
        const started = Date.now();
        assert.throws(() => send(description), { name: 'TypeError', message: 'Invalid arguments' }, `${what}: ${label}`);
        assert.ok(Date.now() - started < limitMs, `${what}: ${label} refused in ${Date.now() - started} ms`);
      }
    }
  } finally {
    pool.destroy();
    connector.close();
    ours.server.close();
  }
});

test('a connection that asks for stream after stream is closed at the 129th, as the built-in handler does', async () => {
  const ours = await ourServer();
  const { connector, seen, call } = await connected(ours.url);
  try {
    let results = 0;
    for (let i = 0; i < 140 && !seen.closed; i++) {
      const reply = await withTimeout(Promise.race([call('createStream', [null]),
        until(() => seen.closed, 'close').then(() => null)]), 5000, `createStream ${i + 1}`);
      if (reply && reply.name === '_result') results++;
    }
    assert.equal(results, 128);
    assert.ok(seen.closed, 'the server closed the connection');
    // The close says why in words.
    await until(() => ours.closes.length === 1, 'the close on the server');
    assert.equal(ours.closes[0].message, 'too many streams');
    assert.equal(ours.closes[0].code, 33);
  } finally {
    connector.close();
    ours.server.close();
  }
});

// Every notice openNotify asks for reaches the object of its own end, under its own name: commands and
// media sent, bytes received, and the steps of a ping.
test('the notices a connection opens reach each end: commands and media sent, bytes received, pings', async (t) => {
  if (!peers.hasTool('ffmpeg')) return t.skip('ffmpeg missing');
  const { dir } = makeFlv({ seconds: 1 });
  const ours = await ourServer({ mediaFolders: [dir] });
  const { connector, conn, call, send } = await connected(ours.url);
  try {
    await until(() => ours.clients.length === 1, 'the client on the server');
    const client = ours.clients[0];
    const heard = (object) => {
      const list = [];
      const handler = object._internalCallback;
      object._internalCallback = (name, ...args) => {
        list.push([name, ...args]);
        return handler(name, ...args);
      };
      return (name) => list.filter(([n]) => n === name).map(([, ...args]) => args);
    };
    const atClient = heard(client);
    const atConn = heard(conn);
    // Audio, video and data sent; commands sent; bytes received; pings.
    const flags = 0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x40;
    for (const object of [client, conn])
      assert.equal(await new Promise((resolve) => object.openNotify(flags, resolve)), null);

    const created = await withTimeout(call('createStream', [null]), 5000, 'createStream');
    send('play', [null, 'sample'], created.args[0]);
    await until(() => atClient('dataSentDone').length > 0, 'media sent to the player');
    assert.equal(await new Promise((resolve) => client.sendUserCtrl(6, 1234, resolve)), null);
    await until(() => atClient('activeCheck').length > 0 && atConn('activeCheck').length >= 2, 'the ping');

    assert.deepEqual(atClient('activeCheck'), [[3]], 'the pong received');
    assert.deepEqual(atConn('activeCheck').map(([step]) => step).sort(), [1, 2], 'the ping received and answered');
    for (const [names, what] of [[atClient('cmdSentDone'), 'onStatus'], [atConn('cmdSentDone'), 'createStream']])
      assert.ok(names.some(([sent]) => sent.name === what), `${what} among the commands sent`);
    // Bytes received come as the blocks they arrived in.
    for (const at of [atClient, atConn]) {
      const received = at('recvRawdata');
      assert.ok(received.length > 0 && received.every(([blocks]) => blocks.length > 0 && blocks.every(Buffer.isBuffer)));
    }
    assert.ok(atClient('dataSentDone').every(([tag]) => [8, 9, 18].includes(tag.type)));
    assert.equal(atClient('data').length, 0, 'what was sent is not delivered as received');
  } finally {
    connector.close();
    ours.server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
