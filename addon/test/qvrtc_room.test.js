'use strict';
// Four participants of a lesson over the own RTC engine (channel type 4) enter at the same
// moment, each in a node process of its own (qvrtc_room_participant.js) publishing the test
// camera and showing every other: all twelve pairs get moving pictures. Entering together is
// the case where a stream is announced to some before its publisher's media is up at devcloud's
// media server.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync, fork } = require('node:child_process');
const { freePortSync, until, devcloudServer } = require('./helpers');
const { createHttpsServices } = require('../../devcloud/https-services.js');

assert.ok(process.env.DISPLAY, 'needs an X display');
const root = path.resolve(__dirname, '../..');
const build = process.env.TAVRIX_BUILD_DIR || path.join(root, 'build');
const caDir = path.join(build, 'test-ca');
spawnSync(path.join(root, 'scripts/make-test-ca'), [caDir]);

const UIDS = [200000001, 200000002, 200000003, 200000004];

test('four participants entering at once all see each other', async () => {
  const services = createHttpsServices({ certDir: caDir });
  await new Promise((resolve) => services.listen(0, '127.0.0.1', resolve));
  test.after(() => services.close());
  const base = `https://127.0.0.1:${services.address().port}`;
  const signalling = await devcloudServer('signalling.js',
    ['--media-server', path.join(build, 'bin/devcloud_media_server')], { caDir });
  const media = `127.0.0.1:${signalling.port}`;
  const grs = await devcloudServer('grs.js', ['--decision', `https://${media}`], { caDir });

  const steps = [];
  const children = UIDS.map((uid, i) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), `tavrix-room-${i}-`));
    test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const settingsFile = path.join(dir, 'settings.json');
    fs.writeFileSync(settingsFile, JSON.stringify({
      productionHostUrl: base,
      productionApiBaseUrl: base,
      caBundle: path.join(caDir, 'ca.pem'),
      linkPort: freePortSync(),
      productionMediaWebHost: media,
      productionGrsHost: '127.0.0.1',
      grsPort: grs.port,
      productionKafkaHost: '127.0.0.1',
      kafkaPort: freePortSync(),
    }));
    const child = fork(path.join(__dirname, 'qvrtc_room_participant.js'), [JSON.stringify({
      uid, peers: UIDS.filter((u) => u !== uid), room: 'room-of-four', hostUrl: base, left: i * 960,
    })], { env: { ...process.env, APPDATA: dir, TAVRIX_SETTINGS: settingsFile } });
    test.after(() => { if (child.exitCode === null) child.kill('SIGKILL'); });
    child.on('message', (m) => steps.push(m));
    return child;
  });
  const failed = () => steps.find((s) => s.step === 'failed');
  const all = async (step, what) => {
    await until(() => failed() || UIDS.every((u) => steps.some((s) => s.step === step && s.uid === u)),
      what, 90000);
    const f = failed();
    const pairs = steps.filter((s) => s.step === 'pair').map((s) => `${s.from}->${s.uid}`);
    assert.ok(!f, f && `${f.uid}: ${f.error}\npairs with pictures: ${pairs.join(' ')}\n` +
      JSON.stringify(f.events));
  };

  // Every process has its windows and devices up; then all enter at the same moment.
  await all('ready', 'every participant ready');
  for (const c of children) c.send('enter');
  await all('frames', 'every pair\'s picture');
  assert.strictEqual(steps.filter((s) => s.step === 'pair').length, 12);

  for (const c of children) c.send('leave');
  await Promise.all(children.map((c) => new Promise((resolve) => (c.exitCode !== null ? resolve() : c.on('exit', resolve)))));
  assert.deepStrictEqual(children.map((c) => c.exitCode), [0, 0, 0, 0]);
});
