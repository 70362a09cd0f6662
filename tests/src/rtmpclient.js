'use strict';
// A very small RTMP client for tests: plain handshake, then one "connect" command; reports what the
// server answered and whether it closed the connection. onAccepted lets a test send more once connected,
// onCommand see each command the server sends (as latin1 text) and answer it.
const net = require('node:net');
const crypto = require('node:crypto');

function amfString(text) {
  const bytes = Buffer.from(text, 'utf8');
  const head = Buffer.alloc(3);
  head[0] = 0x02;
  head.writeUInt16BE(bytes.length, 1);
  return Buffer.concat([head, bytes]);
}

function amfNumber(value) {
  const out = Buffer.alloc(9);
  out[0] = 0x00;
  out.writeDoubleBE(value, 1);
  return out;
}

function amfObject(members) {
  const parts = [Buffer.from([0x03])];
  for (const [key, value] of Object.entries(members)) {
    const name = Buffer.from(key, 'utf8');
    const len = Buffer.alloc(2);
    len.writeUInt16BE(name.length);
    parts.push(len, name, typeof value === 'number' ? amfNumber(value) : amfString(String(value)));
  }
  parts.push(Buffer.from([0x00, 0x00, 0x09]));
  return Buffer.concat(parts);
}

function amfNull() {
  return Buffer.from([0x05]);
}

// One message of typeId on chunk stream csid of message stream streamId, cut into 128-byte chunks.
function rtmpMessage(typeId, payload, streamId, csid, timestamp = 0) {
  const header = Buffer.alloc(12);
  header[0] = csid;
  header.writeUIntBE(timestamp, 1, 3);
  header.writeUIntBE(payload.length, 4, 3);
  header[7] = typeId;
  header.writeUInt32LE(streamId, 8);
  const parts = [header];
  for (let offset = 0; offset < payload.length; offset += 128) {
    if (offset > 0) parts.push(Buffer.from([0xc0 | csid]));
    parts.push(payload.subarray(offset, offset + 128));
  }
  return Buffer.concat(parts);
}

// One command message on chunk stream 3 (or csid) of message stream streamId.
function commandMessage(payload, streamId = 0, csid = 3) {
  return rtmpMessage(0x14, payload, streamId, csid);
}

// Reassembles the server's messages from its chunks: [{ typeId, payload }], and the bytes left over.
function parseChunks(state, bytes) {
  let buf = Buffer.concat([state.rest, bytes]);
  const messages = [];
  for (;;) {
    if (buf.length < 1) break;
    const fmt = buf[0] >> 6;
    let csid = buf[0] & 0x3f;
    let pos = 1;
    if (csid === 0) { if (buf.length < 2) break; csid = 64 + buf[1]; pos = 2; }
    else if (csid === 1) { if (buf.length < 3) break; csid = 64 + buf[1] + buf[2] * 256; pos = 3; }
    const sizes = [11, 7, 3, 0];
    if (buf.length < pos + sizes[fmt]) break;
    const prev = state.streams.get(csid) || { length: 0, typeId: 0, timestamp: 0, parts: [], got: 0 };
    const h = { ...prev };
    let ts = 0;
    if (fmt <= 2) ts = buf.readUIntBE(pos, 3);
    if (fmt <= 1) { h.length = buf.readUIntBE(pos + 3, 3); h.typeId = buf[pos + 6]; }
    pos += sizes[fmt];
    if (fmt <= 2 && ts === 0xffffff) { if (buf.length < pos + 4) break; pos += 4; }
    const take = Math.min(state.chunkSize, h.length - h.got);
    if (buf.length < pos + take) break;
    h.parts = h.got === 0 ? [] : h.parts;
    h.parts.push(buf.subarray(pos, pos + take));
    h.got += take;
    buf = buf.subarray(pos + take);
    if (h.got >= h.length) {
      const payload = Buffer.concat(h.parts);
      messages.push({ typeId: h.typeId, payload });
      if (h.typeId === 1) state.chunkSize = payload.readUInt32BE(0) & 0x7fffffff;
      h.got = 0;
      h.parts = [];
    }
    state.streams.set(csid, h);
  }
  state.rest = Buffer.from(buf);
  return messages;
}

// Resolves with { answer: 'accepted' | 'rejected' | 'none', closed, data, commands (payloads) }. With
// leave, the client closes once it has an answer (stayMs later); otherwise it waits for the server to
// close (up to waitMs). With connectAfter, "connect" waits after the handshake for the promise it
// returns; onConnectSent(socket) runs once "connect" is written, before any answer.
function rtmpConnect(port, app, { leave = true, waitMs = 5000, stayMs = 0, onAccepted = null, onCommand = null,
  connectAfter = null, onConnectSent = null } = {}) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let received = Buffer.alloc(0);
    let phase = 0;
    let answer = 'none';
    let settled = false;
    const commands = [];
    const state = { rest: Buffer.alloc(0), streams: new Map(), chunkSize: 128 };
    const finish = (closed) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.destroy();
      resolve({ answer, closed, data: received, commands });
    };
    const timer = setTimeout(() => finish(false), waitMs);
    socket.on('error', () => {});
    socket.on('close', () => finish(true));
    socket.on('connect', () => {
      const c1 = crypto.randomBytes(1536);
      c1.fill(0, 0, 8);
      socket.write(Buffer.concat([Buffer.from([3]), c1]));
    });
    socket.on('data', (chunk) => {
      received = Buffer.concat([received, chunk]);
      if (phase === 0 && received.length >= 3073) {
        phase = 1;
        socket.write(received.subarray(1, 1537));  // C2 echoes S1
        const rest = received.subarray(3073);
        received = Buffer.alloc(0);
        const payload = Buffer.concat([
          amfString('connect'),
          amfNumber(1),
          amfObject({ app, tcUrl: `rtmp://127.0.0.1:${port}/${app}`, objectEncoding: 0 }),
        ]);
        const sendConnect = () => {
          if (settled) return;
          socket.write(commandMessage(payload));
          if (onConnectSent) onConnectSent(socket);
        };
        if (connectAfter) connectAfter().then(sendConnect);
        else sendConnect();
        if (rest.length === 0) return;
        chunk = rest;
      }
      if (phase === 1) {
        for (const message of parseChunks(state, chunk)) {
          if (message.typeId !== 20) continue;
          if (commands.length < 1000) commands.push(message.payload);
          const text = message.payload.toString('latin1');
          if (text.includes('NetConnection.Connect.Success') && answer !== 'accepted') {
            answer = 'accepted';
            if (onAccepted) onAccepted(socket);
          }
          else if (text.includes('NetConnection.Connect.Rejected')) answer = 'rejected';
          if (onCommand) onCommand(socket, text);
        }
        if (answer !== 'none' && leave) {
          if (stayMs > 0) setTimeout(() => finish(false), stayMs);
          else finish(false);
        }
      }
    });
  });
}

module.exports = { rtmpConnect, rtmpMessage, commandMessage, parseChunks, amfString, amfNumber, amfNull, amfObject };
