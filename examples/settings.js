'use strict';
// The examples' settings come from environment variables. Each is checked before anything starts; a
// bad one ends the program with one line that names it and what it takes, and exit status 2.
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// The name a bad setting is reported under: the program's.
let program = path.basename(process.argv[1] || 'node');

function fail(message) {
  console.error(`${program}: ${message}`);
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

// The IPv4 address of a host name, looked up once before anything starts (in a child, as Node.js has no
// look-up that waits); null when the name is not found within 10 s.
function lookUp(host) {
  const script = "require('node:dns').lookup(process.argv[1], { family: 4 }, (e, a) => e ? process.exit(1) : console.log(a))";
  const result = spawnSync(process.execPath, ['-e', script, host], { encoding: 'utf8', timeout: 10000 });
  const address = result.status === 0 ? result.stdout.trim() : '';
  return net.isIPv4(address) ? address : null;
}

// An IPv4 address, or a host name, to listen on; a name gives the address it has. The server listens on
// IPv4 only.
function hostSetting(name, fallback) {
  const text = given(name);
  if (text === undefined) return fallback;
  if (net.isIPv4(text)) return text;
  if (net.isIPv6(text) || /^\[.*\]$/.test(text))
    fail(`${name}: IPv6 is not supported, give an IPv4 address such as 0.0.0.0 or 127.0.0.1, not "${text}"`);
  if (!/^[A-Za-z0-9]([A-Za-z0-9.-]{0,252}[A-Za-z0-9])?$/.test(text))
    fail(`${name} must be an address such as 0.0.0.0 or 127.0.0.1, or a host name, not "${text}"`);
  const address = lookUp(text);
  if (!address) fail(`cannot resolve ${name} "${text}" to an IPv4 address`);
  return address;
}

// A folder, made (with the folders above it) when it does not exist yet.
function folderSetting(name, fallback) {
  const folder = path.resolve(given(name) || fallback);
  let stat;
  try {
    stat = fs.statSync(folder);
  } catch {
    try {
      fs.mkdirSync(folder, { recursive: true });
    } catch (error) {
      fail(`${name}: cannot make the folder ${folder}: ${error.code === 'EACCES' ? 'permission denied'
        : error.code === 'ENOTDIR' ? 'a file is in the way' : error.message}`);
    }
    return folder;
  }
  if (!stat.isDirectory()) fail(`${name} must be a folder, and ${folder} is a file`);
  return folder;
}

// A query ("?" and what follows) with every value "***": tokens and keys as often as not.
function shownQuery(query) {
  return query.replace(/([?&][^=&]*=)[^&]+/g, '$1***');
}

// A URL as it may be printed: a login becomes "***@" and every query value "***" (the module's logs
// show URLs the same way).
function shownUrl(text) {
  const start = text.indexOf('://') < 0 ? 0 : text.indexOf('://') + 3;
  let query = text.slice(start).search(/[?#]/);
  query = query < 0 ? text.length : start + query;
  const at = text.lastIndexOf('@', query - 1);
  const shown = at >= start ? `${text.slice(0, start)}***${text.slice(at, query)}` : text.slice(0, query);
  return shown + shownQuery(text.slice(query));
}

// A stream or application name as it may be printed: "cam?token=x" becomes "cam?token=***" (the
// module's logs show names the same way).
function shownName(text) {
  const query = text.indexOf('?');
  return query < 0 ? text : text.slice(0, query) + shownQuery(text.slice(query));
}

// Text for the console: line breaks, ESC and every other control character (C0, DEL, C1) become visible
// escapes ("\n", "\x1b", "\u009b"), as the module's log writes them, so that a name a client chose can
// neither start a line of its own nor colour one.
function escaped(text) {
  return String(text).replace(/[\x00-\x1f\x7f-\x9f]/g, (c) => {
    if (c === '\n') return '\\n';
    if (c === '\r') return '\\r';
    if (c === '\t') return '\\t';
    const code = c.charCodeAt(0);
    return code < 0x80 ? `\\x${code.toString(16).padStart(2, '0')}` : `\\u${code.toString(16).padStart(4, '0')}`;
  });
}

// Free text from elsewhere (an upstream's status description) as it may be printed: the query values of
// any URL or name in it become "***".
function shownText(text) {
  return String(text).replace(/\?[^\s]*/g, shownQuery);
}

function decoded(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

// A URL of one of the schemes (without "://"): scheme://[user[:password]@]host[:port]/path[?query]. With
// stream, the path must name an application and a stream (/app/stream). Null when not set, else
// { text, scheme, user, password, host, port, path, query, shown }; port is null when not given. A bad
// one is refused without printing its login.
function urlSetting(name, schemes, { stream = false } = {}) {
  const text = given(name);
  if (text === undefined) return null;
  const shown = shownUrl(text);
  const like = `${schemes[0]}://host:port/${stream ? 'app/stream' : 'path'}`;
  const match = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/(?:([^/?#]*)@)?(\[[^\]/?#]*\]|[^:/?#@[\]]*)(?::([^/?#]*))?(\/[^?#]*)?(\?[^#]*)?$/
    .exec(text);
  if (/\s/.test(text) || !match || !schemes.includes(match[1].toLowerCase()))
    fail(`${name} must be a URL like ${like}, not "${shown}"`);
  const [, scheme, login, host, portText, urlPath = '', query = ''] = match;
  if (!host || host === '[]') fail(`${name} names no host: "${shown}"`);
  if (host.startsWith('[')) fail(`${name}: IPv6 addresses are not supported, not "${shown}"`);
  let port = null;
  if (portText !== undefined) {
    port = /^\d{1,5}$/.test(portText) ? Number(portText) : NaN;
    if (!(port >= 1 && port <= 65535)) fail(`${name}: the port must be 1 to 65535, not "${portText}" in "${shown}"`);
  }
  if (stream && !/^\/[^/]+(\/[^/]+)*\/[^/]+$/.test(urlPath))
    fail(`${name} must name an application and a stream, like ${like}, not "${shown}"`);
  const colon = login === undefined ? -1 : login.indexOf(':');
  return {
    text,
    scheme: scheme.toLowerCase(),
    user: login === undefined ? '' : decoded(colon < 0 ? login : login.slice(0, colon)),
    password: colon < 0 ? '' : decoded(login.slice(colon + 1)),
    host,
    port,
    path: urlPath,
    query,
    shown,
  };
}

// A name for a stream or an application path: no slash, no white space, at most 256 characters.
function nameSetting(name, fallback) {
  const text = given(name);
  if (text === undefined) return fallback;
  if (!/^[^\s/]{1,256}$/.test(text)) fail(`${name} must be a name without "/" or spaces, not "${text}"`);
  return text;
}

// The settings of the example server (examples/server.js), all checked before it starts: a bad one ends
// the program here.
function serverSettings() {
  const checked = {
    port: intSetting('PORT', 1935, 0, 65535),
    host: hostSetting('HOST', '0.0.0.0'),
    threads: intSetting('THREADS', 0, 1, 256),
    quiet: flagSetting('QUIET'),
    acceptAll: flagSetting('ACCEPT', true),
    // Seconds a live player may lag behind its stream, and a publisher may send nothing, before it is
    // closed (0: never).
    maxLag: intSetting('MAX_LAG', 10, 0, 3600),
    publisherTimeout: intSetting('PUBLISHER_TIMEOUT', 30, 0, 3600),
  };
  // Last: a missing folder is made, once everything else is known to be right.
  checked.mediaFolder = folderSetting('MEDIA', 'video');
  return checked;
}

// The module, loaded once the settings are known to be right: QVXJS_MODULE when set, else the build's
// build/qvxjs.node. One that is not there ends the program with one line that says how to build it.
function loadModule() {
  const given = process.env.QVXJS_MODULE;
  const file = given || path.resolve(__dirname, '../build/qvxjs.node');
  try {
    return require(file);
  } catch (error) {
    let why = error.message.split('\n')[0];
    if (error.code === 'MODULE_NOT_FOUND' && !fs.existsSync(file)) {
      if (given) why = `QVXJS_MODULE names ${file}, which does not exist`;
      else {
        const root = path.resolve(__dirname, '..');
        why = `${file} is not built yet: build it with ./run.sh in ${root}, or there ` +
          '"npm ci && cmake -S . -B build -G Ninja && cmake --build build -j4"';
      }
    } else {
      why = `cannot load ${file}: ${why}`;
    }
    console.error(`${program}: ${why}`);
    process.exit(1);
  }
}

module.exports = { fail, loadModule, intSetting, flagSetting, hostSetting, folderSetting, urlSetting, nameSetting, serverSettings,
  shownUrl, shownName, shownText, escaped };

// `node examples/settings.js --check [PROGRAM]`: the server's settings are checked (and a missing MEDIA
// folder made) as the server would, a bad one reported under PROGRAM's name, and the port printed as a
// number; nothing else is done. run.sh asks before it acts on them.
if (require.main === module) {
  if (process.argv[2] !== '--check') fail('usage: node examples/settings.js --check [PROGRAM]');
  if (process.argv[3]) program = process.argv[3];
  console.log(serverSettings().port);
}
