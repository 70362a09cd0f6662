'use strict';
// The examples' settings come from environment variables. Each is checked before anything starts; a
// bad one ends the program with one line that names it and what it takes, and exit status 2.
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

function fail(message) {
  console.error(`${path.basename(process.argv[1] || 'node')}: ${message}`);
  process.exit(2);
}

function given(name) {
  const value = process.env[name];
  return value === undefined || value === '' ? undefined : value;
}

// A whole number in [min, max].
function intSetting(name, fallback, min, max) {
  const text = given(name);
  if (text === undefined) return fallback;
  const value = Number(text);
  if (!/^\s*\d+\s*$/.test(text) || value < min || value > max)
    fail(`${name} must be a whole number from ${min} to ${max}, not "${text}"`);
  return value;
}

// 0 or 1.
function flagSetting(name, fallback = false) {
  const text = given(name);
  if (text === undefined) return fallback;
  if (text !== '0' && text !== '1') fail(`${name} must be 0 or 1, not "${text}"`);
  return text === '1';
}

// An address (IPv4 or IPv6) or a host name to listen on.
function hostSetting(name, fallback) {
  const text = given(name);
  if (text === undefined) return fallback;
  if (net.isIP(text) === 0 && !/^[A-Za-z0-9]([A-Za-z0-9.-]{0,252}[A-Za-z0-9])?$/.test(text))
    fail(`${name} must be an address such as 0.0.0.0 or 127.0.0.1, or a host name, not "${text}"`);
  return text;
}

// A folder; one that does not exist yet is made when the server starts.
function folderSetting(name, fallback) {
  const folder = path.resolve(given(name) || fallback);
  let stat;
  try {
    stat = fs.statSync(folder);
  } catch {
    return folder;
  }
  if (!stat.isDirectory()) fail(`${name} must be a folder, and ${folder} is a file`);
  return folder;
}

// A URL of one of the schemes (without "://"), or '' when not set.
function urlSetting(name, schemes) {
  const text = given(name);
  if (text === undefined) return '';
  const match = /^([a-z]+):\/\/[^/\s]+\/\S+$/i.exec(text);
  if (!match || !schemes.includes(match[1].toLowerCase()))
    fail(`${name} must be a URL like ${schemes[0]}://host:port/path, not "${text}"`);
  return text;
}

// A name for a stream or an application path: no slash, no white space, at most 256 characters.
function nameSetting(name, fallback) {
  const text = given(name);
  if (text === undefined) return fallback;
  if (!/^[^\s/]{1,256}$/.test(text)) fail(`${name} must be a name without "/" or spaces, not "${text}"`);
  return text;
}

module.exports = { fail, intSetting, flagSetting, hostSetting, folderSetting, urlSetting, nameSetting };
