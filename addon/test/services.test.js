'use strict';
// The addon's HTTP services from JavaScript: InitModule reaches devcloud's HTTPS services over
// the test CA (analytics, crash-dump upload, core configuration); no log line holds the token.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { addonPath, privateDataDir, readLog, freePortSync } = require('./helpers');
const { createHttpsServices } = require('../../devcloud/https-services.js');

const build = process.env.TAVRIX_BUILD_DIR || path.resolve(__dirname, '../../build');
const caDir = path.join(build, 'test-ca');
spawnSync(path.resolve(__dirname, '../../scripts/make-test-ca'), [caDir]);

const token = 'tok-Node-4711';

function until(pred, ms = 10000) {
  return new Promise((resolve, reject) => {
    const start = Date.now();
    const tick = () => {
      if (pred()) return resolve();
      if (Date.now() - start > ms) return reject(new Error('timed out'));
      setTimeout(tick, 20);
    };
    tick();
  });
}

test('InitModule reports, uploads the dump and downloads the configuration', async () => {
  const server = createHttpsServices({ certDir: caDir });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `https://127.0.0.1:${server.address().port}`;
  const dir = privateDataDir();
  fs.writeFileSync(process.env.TAVRIX_SETTINGS, JSON.stringify({
    productionHostUrl: base,
    productionApiBaseUrl: base,
    caBundle: path.join(caDir, 'ca.pem'),
    linkPort: freePortSync(),
  }));
  const dump = path.join(dir, 'TavrixData/dmp/T_DMP_20240101000000_2.2.3.dmp');
  fs.mkdirSync(path.dirname(dump), { recursive: true });
  fs.writeFileSync(dump, 'dump bytes');

  const tavrix = require(addonPath);
  tavrix.Interface(() => {});
  tavrix.InitModule(JSON.stringify({
    mobile: '13912345678', hosturl: base, deviceId: 'node-dev', userId: 9, password: token,
  }));
  const r = server.received;
  await until(() => r.record.length >= 2 && r.uploadLog.length >= 1 && r.config.length >= 1);

  const events = r.record.map((x) => JSON.parse(x.body));
  const first = events.find((e) => e.eid === 'app_first_start');
  assert.ok(first, JSON.stringify(events));
  assert.strictEqual(first.tt, 2);
  assert.strictEqual(first.did, 'node-dev');
  assert.ok(events.some((e) => e.tt === 4));
  assert.strictEqual(r.uploadLog[0].query.access_token, token);
  assert.strictEqual(r.uploadLog[0].parts[0].text, 'dump bytes');
  assert.strictEqual(r.config[0].query.deviceId, 'node-dev');
  await until(() => !fs.existsSync(dump));

  tavrix.SendClose();
  const log = readLog(dir).map((l) => JSON.stringify(l)).join('\n');
  assert.ok(log.includes('UPLOAD_FILE_UPLOAD_END'));
  assert.ok(!log.includes(token));
  server.close();
});
