'use strict';
// UploadLog from JavaScript: the addon sends "UploadOssFile", the real Vantor appends the log
// files to devcloud's object store (which checks every signature), and a later pass resumes at
// the position the store reports, sending nothing twice.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const { addonPath, privateDataDir, freePortSync } = require('./helpers');
const { createObjectStore } = require('../../devcloud/object-store.js');

const build = process.env.TAVRIX_BUILD_DIR || path.resolve(__dirname, '../../build');
const caDir = path.join(build, 'test-ca');
spawnSync(path.resolve(__dirname, '../../scripts/make-test-ca'), [caDir]);
const vantorPath = path.join(path.dirname(addonPath), 'Vantor');

const keyId = 'LTAInodetest1234';
const secret = 'nodesecretnodesecretnodesecret';

test('UploadLog makes Vantor append the logs to the object store', { skip: !fs.existsSync(vantorPath) }, async () => {
  const store = createObjectStore({ certDir: caDir, bucket: 'qv-client', accessKeyId: keyId, accessKeySecret: secret });
  await new Promise((resolve) => store.listen(0, '127.0.0.1', resolve));
  const dir = privateDataDir();
  fs.writeFileSync(process.env.TAVRIX_SETTINGS, JSON.stringify({
    linkPort: freePortSync(),
    caBundle: path.join(caDir, 'ca.pem'),
    ossEndpoint: `127.0.0.1:${store.address().port}`,
    ossAccessKeyId: keyId,
    ossAccessKeySecret: secret,
    ossBucket: 'qv-client',
    clientProcessName: path.basename(process.execPath),
  }));
  // Vantor runs before InitModule, so the watchdog starts no other.
  const vantor = spawn(vantorPath, [], { env: { ...process.env, QT_QPA_PLATFORM: 'offscreen' }, stdio: 'ignore' });
  const vantorEnded = new Promise((resolve) => vantor.on('exit', resolve));
  try {
    const tavrix = require(addonPath);
    tavrix.Interface(() => {});
    tavrix.InitModule(JSON.stringify({ mobile: '13912345678' }));
    const tavrixLog = path.join(dir, 'TavrixData/log/Tavrix.log');

    // "UploadOssFile" is lost until Vantor's link client is connected: ask until a pass ran.
    const key = (base) => [...store.objects.keys()].find((k) => k.endsWith(`/${base}_45678.log`));
    for (let i = 0; i < 300 && !key('Tavrix'); ++i) {
      tavrix.UploadLog();
      await sleep(50);
    }
    assert.ok(key('Tavrix'), JSON.stringify([...store.objects.keys()]));
    assert.match(key('Tavrix'), /^logfiles\/\d{4}-\d{1,2}-\d{1,2}\/\/Tavrix_45678\.log$/);
    // Vantor's own log goes too.
    for (let i = 0; i < 100 && !key('QvDevice'); ++i) await sleep(20);
    assert.ok(key('QvDevice'));

    // More lines, another pass: appended at the position the store reports.
    const before = store.objects.get(key('Tavrix')).body.length;
    const appendsBefore = store.log.filter((e) => e.method === 'POST' && e.key === key('Tavrix')).length;
    tavrix.UploadLog();
    for (let i = 0; i < 200; ++i) {
      if (store.log.filter((e) => e.method === 'POST' && e.key === key('Tavrix')).length > appendsBefore) break;
      await sleep(20);
    }
    const appends = store.log.filter((e) => e.method === 'POST' && e.key === key('Tavrix'));
    assert.ok(appends.length > appendsBefore);
    assert.strictEqual(Number(appends[appends.length - 1].position), before);
    // Every request was signed correctly and every append landed where the store was.
    assert.ok(store.log.every((e) => e.code !== 'SignatureDoesNotMatch'), JSON.stringify(store.log));
    assert.ok(appends.every((e) => e.status === 200));
    // The object is what the file held, in order, each part once; the local file keeps its lines.
    const object = store.objects.get(key('Tavrix')).body.toString();
    assert.ok(fs.readFileSync(tavrixLog, 'utf8').startsWith(object));
    tavrix.SendClose();
  } finally {
    if (process.env.KEEP) console.log('DIR', dir);
    vantor.kill('SIGKILL');
    await vantorEnded;
    store.close();
  }
});
