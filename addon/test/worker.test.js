'use strict';
// The addon's state belongs to the environment that took it and goes with it: a worker that
// loads the addon, initialises it and ends leaves it to the main thread, whose InitModule then
// works (its link server answers and its events arrive).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const { addonPath, privateDataDir, standInVantor } = require('./helpers');

const dir = privateDataDir();
standInVantor(dir);

const port = JSON.parse(fs.readFileSync(process.env.TAVRIX_SETTINGS, 'utf8')).linkPort;

const child = `
const { Worker } = require('node:worker_threads');
const net = require('node:net');
const addon = ${JSON.stringify(addonPath)};
const worker = new Worker(
  'const t = require(' + JSON.stringify(addon) + '); t.Interface(() => {}); t.InitModule("{}");',
  { eval: true });
worker.on('exit', () => {
  const tavrix = require(addon);
  tavrix.Interface((text) => {
    if (text.includes('start record')) { console.log('event'); tavrix.SendClose(); process.exit(0); }
  });
  tavrix.InitModule(JSON.stringify({ mobile: '13800000000' }));
  const body = Buffer.from('{"FilePath":"a.mp4","MsgType":"StartRecord","code":0,"errMsg":""}');
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length);
  const tryConnect = (left) => {
    const s = net.connect(${port}, '127.0.0.1', () => s.write(Buffer.concat([head, body])));
    s.on('error', () => { if (left > 0) setTimeout(() => tryConnect(left - 1), 100); });
  };
  tryConnect(50);
  setTimeout(() => { console.log('no event'); process.exit(1); }, 8000);
});
`;

test('a worker that took the addon and ended leaves it to the main thread', () => {
  const r = spawnSync(process.execPath, ['-e', child], { encoding: 'utf8', timeout: 20000 });
  assert.match(r.stdout, /^event/, r.stdout + r.stderr);
  assert.strictEqual(r.status, 0, r.stderr);
});
