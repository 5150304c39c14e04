'use strict';
// Shared by the addon's node tests: paths, a private data folder, and waiting for events.
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const build = process.env.TAVRIX_BUILD_DIR || path.resolve(__dirname, '../../build');
const addonPath = process.env.TAVRIX_ADDON || path.join(build, 'bin/tavrix.node');
// The same module with the test-control entry points that the probe reaches.
const testAddonPath = process.env.TAVRIX_TEST_ADDON || path.join(build, 'tests/tavrix_test.node');
const probePath = process.env.TAVRIX_PROBE || path.join(build, 'tests/tavrix_probe.node');

// A port free on the loopback address now, found by a short child process so callers stay
// synchronous.
function freePortSync() {
  const script = "const s=require('net').createServer().listen(0,'127.0.0.1',()=>" +
    '{process.stdout.write(String(s.address().port));s.close()})';
  return Number(execFileSync(process.execPath, ['-e', script]).toString());
}

// Each test file runs in its own process: give it its own data folder and settings, with a
// link port of its own so no test reaches another's link (or starts a Vantor on the default).
function privateDataDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrix-node-'));
  process.env.APPDATA = dir;
  const settings = path.join(dir, 'settings.json');
  fs.writeFileSync(settings, JSON.stringify({
    productionHostUrl: 'https://chat.example.test',
    stagingHostUrl: 'https://chat-staging.example.test',
    testHostUrl: 'https://chat-test.example.test',
    linkPort: freePortSync(),
  }));
  process.env.TAVRIX_SETTINGS = settings;
  return dir;
}

function readLog(dir) {
  const file = path.join(dir, 'TavrixData/log/Tavrix.log');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.trim())
    .map((l) => JSON.parse(l));
}

// Collects events; until(pred) resolves once pred(events) holds (or rejects after `ms`).
function collector() {
  const events = [];
  let waiters = [];
  const cb = (text) => {
    events.push(text);
    waiters = waiters.filter((w) => !w());
  };
  cb.events = events;
  cb.until = (pred, ms = 10000) => new Promise((resolve, reject) => {
    // Keep the loop alive while waiting: the bridge window's handles do not.
    const timer = setTimeout(() => reject(new Error(`timed out with ${events.length} events`)), ms);
    const check = () => {
      if (!pred(events)) return false;
      clearTimeout(timer);
      resolve(events);
      return true;
    };
    if (!check()) waiters.push(check);
  });
  return cb;
}

// Resolves once pred() holds, checking every 20 ms; rejects after `ms` naming `what`.
async function until(pred, what, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (pred()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A native window handle as the addon takes it: 4 little-endian bytes.
function windowHandle(id) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(id);
  return b;
}

// A stand-in process named Vantor in `dir`, so the addon's watchdog starts nothing; ended after
// the file's tests.
function standInVantor(dir, seconds = 120) {
  const standIn = path.join(dir, 'Vantor');
  fs.copyFileSync('/bin/sleep', standIn);
  fs.chmodSync(standIn, 0o755);
  const child = spawn(standIn, [String(seconds)], { stdio: 'ignore' });
  require('node:test').after(() => child.kill('SIGKILL'));
  return child;
}

// A link frame: 4-byte big-endian length, then the text.
// A link client: connects, collects the texts of the frames it receives.
function linkPeer(port) {
  const sock = net.connect(port, '127.0.0.1');
  const texts = collector();
  let buf = Buffer.alloc(0);
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    while (buf.length >= 4 && buf.length >= 4 + buf.readUInt32BE(0)) {
      const n = buf.readUInt32BE(0);
      texts(buf.subarray(4, 4 + n).toString());
      buf = buf.subarray(4 + n);
    }
  });
  sock.on('error', () => {});
  const closed = new Promise((resolve) => sock.on('close', resolve));
  const ready = new Promise((resolve) => sock.on('connect', resolve));
  return { sock, texts, closed, ready };
}

function frame(text) {
  const body = Buffer.from(text);
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length);
  return Buffer.concat([head, body]);
}

// A devcloud server as a child process (certificate and key from `caDir`): its JSON lines
// collected, its port from the first line that names one; ended with the test file.
function devcloudServer(script, args, { caDir, timeoutMs = 20000 }) {
  const test = require('node:test');
  const root = path.resolve(__dirname, '../..');
  const child = spawn(process.execPath, [path.join(root, 'devcloud', script),
    '--cert', path.join(caDir, 'server.pem'), '--key', path.join(caDir, 'server-key.pem'),
    '--port', '0', ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = collector();
  readline.createInterface({ input: child.stdout }).on('line', (l) => lines(l));
  test.after(() => child.stdin.end());
  return lines.until((l) => l.some((t) => t.includes('"port"')), timeoutMs).then((l) => ({
    child, lines, port: JSON.parse(l.find((t) => t.includes('"port"'))).port,
  }));
}

module.exports = {
  addonPath, testAddonPath, probePath, privateDataDir, readLog, collector, freePortSync,
  standInVantor, frame, linkPeer, until, windowHandle, devcloudServer,
};
