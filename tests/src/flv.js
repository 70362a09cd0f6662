'use strict';
// A small FLV tag reader for the publish tests and benchmark, and ffmpeg-made sample files.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// Tags of an FLV file: { type, timestamp (absolute ms), data (Buffer) }.
function readTags(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.length < 13 || bytes.toString('latin1', 0, 3) !== 'FLV') throw new Error(`${file}: not an FLV file`);
  const tags = [];
  let at = bytes.readUInt32BE(5) + 4;
  while (at + 11 <= bytes.length) {
    const type = bytes[at] & 0x1f;
    const size = bytes.readUIntBE(at + 1, 3);
    const timestamp = (bytes.readUIntBE(at + 4, 3) | (bytes[at + 7] << 24)) >>> 0;
    if (at + 11 + size > bytes.length) break;
    tags.push({ type, timestamp, data: bytes.subarray(at + 11, at + 11 + size) });
    at += 11 + size + 4;
  }
  return tags;
}

// An H.264 + AAC FLV made by ffmpeg in a new temporary folder: { file, dir }.
function makeFlv({ seconds = 2, size = '160x120', rate = 25, videoBitrate } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvxjs-flv-'));
  const file = path.join(dir, 'sample.flv');
  const video = videoBitrate ? ['-b:v', videoBitrate, '-maxrate', videoBitrate, '-bufsize', videoBitrate] : [];
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y',
    // Noise keeps the encoder at the asked bitrate rather than far below it.
    '-f', 'lavfi', '-i', `testsrc=size=${size}:rate=${rate}${videoBitrate ? ',noise=alls=40:allf=t' : ''}`,
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100',
    '-t', String(seconds), '-c:v', 'libx264', '-preset', 'ultrafast', '-g', String(rate), '-pix_fmt', 'yuv420p',
    ...video, '-c:a', 'aac', '-b:a', '64k', '-f', 'flv', file], { encoding: 'utf8', timeout: 60000 });
  if (r.status !== 0) throw new Error(`ffmpeg failed: ${r.stderr || r.error}`);
  return { file, dir };
}

module.exports = { readTags, makeFlv };
