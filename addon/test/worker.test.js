'use strict';
// The addon's state belongs to the environment that took it and goes with it: a worker that
// loads the addon, initialises it and ends leaves it to the main thread, whose InitModule then
// works (its link server answers and its events arrive, its HTTP work and channels run).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const {
  addonPath, testAddonPath, probePath, privateDataDir, standInVantor, freePortSync,
} = require('./helpers');
const { createHttpsServices } = require('../../devcloud/https-services.js');

const build = process.env.TAVRIX_BUILD_DIR || path.resolve(__dirname, '../../build');
const caDir = path.join(build, 'test-ca');
const agoraProbe = process.env.AGORA_PROBE || path.join(build, 'tests/agora_probe.node');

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

// What the worker's shutdown stopped runs again for the main thread: the core configuration is
// downloaded, the analytics events are sent, and an Agora lesson is joined.
test('after a worker that owned the addon ended, the main thread gets its HTTP work and a channel',
  async () => {
    spawnSync(path.resolve(__dirname, '../../scripts/make-test-ca'), [caDir]);
    const server = createHttpsServices({ certDir: caDir });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrix-worker-'));
    const settings = path.join(dir, 'settings.json');
    fs.writeFileSync(settings, JSON.stringify({
      productionHostUrl: `https://127.0.0.1:${server.address().port}`,
      productionApiBaseUrl: `https://127.0.0.1:${server.address().port}`,
      caBundle: path.join(caDir, 'ca.pem'),
      linkPort: freePortSync(),
      clientProcessName: 'NoClientHere',
      agoraAppId: '0123456789abcdef0123456789abcdef',
    }));
    const go = path.join(dir, 'go');
    const script = `
const fs = require('node:fs');
const { Worker } = require('node:worker_threads');
const addon = ${JSON.stringify(testAddonPath)};
const worker = new Worker(
  'const t = require(' + JSON.stringify(addon) + '); t.Interface(() => {});' +
  ' t.InitModule(' + JSON.stringify('{"deviceId":"worker"}') + ');', { eval: true });
worker.on('exit', () => {
  const tavrix = require(addon);
  const probe = require(${JSON.stringify(probePath)});
  probe.attach(addon);
  probe.simulatedDevices(1);
  require(${JSON.stringify(agoraProbe)}).simulatedDevices();
  tavrix.Interface((text) => {
    if (JSON.parse(text).MsgType === 'join_room_success') console.log('joined');
  });
  tavrix.InitModule('{"deviceId":"main"}');
  tavrix.EnterRoom(JSON.stringify(
    { lessonId: 'L-1', channelType: 1, roomId: 'lesson-a', userId: 100000001, roleType: 2 }));
  const wait = setInterval(() => {
    if (!fs.existsSync(${JSON.stringify(go)})) return;
    clearInterval(wait);
    tavrix.SendClose();
    process.exit(0);
  }, 20);
});
`;
    const sent = (did, eid) => server.received.record.some((r) => {
      const e = JSON.parse(r.body);
      return e.did === did && e.eid === eid;
    });
    const wanted = {
      'core configuration': () => server.received.config.some((r) => r.query.deviceId === 'main'),
      app_first_start: () => sent('main', 'app_first_start'),
      join_room_success: () => sent('main', 'join_room_success'),
    };
    let out = '';
    try {
      const status = await new Promise((resolve) => {
        const child = spawn(process.execPath, ['-e', script], {
          stdio: ['ignore', 'pipe', 'pipe'],
          env: { ...process.env, APPDATA: dir, TAVRIX_SETTINGS: settings, DISPLAY: '' },
        });
        child.stdout.on('data', (d) => { out += d; });
        child.stderr.on('data', (d) => { out += d; });
        const poll = setInterval(() => {
          if (out.includes('joined') && Object.values(wanted).every((f) => f())) {
            clearInterval(poll);
            fs.writeFileSync(go, '');
          }
        }, 20);
        const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
        child.on('close', (code, signal) => {
          clearTimeout(timer);
          clearInterval(poll);
          resolve(code ?? signal);
        });
      });
      const missing = Object.keys(wanted).filter((k) => !wanted[k]());
      if (!out.includes('joined')) missing.push('the join_room_success event');
      assert.deepStrictEqual(missing, [], out.slice(-2000));
      assert.strictEqual(status, 0, out.slice(-2000));
    } finally {
      server.closeAllConnections?.();
      server.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
