'use strict';
// Analytics events that wait for the network when the classroom client closes are kept in the
// cache and sent by the next start.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { addonPath, testAddonPath, probePath, privateDataDir, freePortSync } = require('./helpers');
const { createHttpsServices } = require('../../devcloud/https-services.js');

const build = process.env.TAVRIX_BUILD_DIR || path.resolve(__dirname, '../../build');
const caDir = path.join(build, 'test-ca');
spawnSync(path.resolve(__dirname, '../../scripts/make-test-ca'), [caDir]);

// Runs `script` in a child node; once `ready()` holds, the file `go` appears for the child.
async function runUntil(script, go, ready) {
  const done = run(script);
  const poll = setInterval(() => {
    if (ready()) {
      clearInterval(poll);
      fs.writeFileSync(go, '');
    }
  }, 20);
  const r = await done;
  clearInterval(poll);
  if (fs.existsSync(go)) fs.rmSync(go);
  return r;
}

function run(script) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('close', (status) => {
      clearTimeout(timer);
      resolve({ status, out });
    });
  });
}

test('events waiting at SendClose are sent by the next start', async () => {
  const server = createHttpsServices({ certDir: caDir });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `https://127.0.0.1:${server.address().port}`;
  const dir = privateDataDir();
  fs.writeFileSync(process.env.TAVRIX_SETTINGS, JSON.stringify({
    productionApiBaseUrl: base,
    caBundle: path.join(caDir, 'ca.pem'),
    linkPort: freePortSync(),
    clientProcessName: 'NoClientHere',
  }));
  const cache = path.join(dir, 'TavrixData/cachedata');
  const go = path.join(dir, 'go');
  // The child closes once the file appears.
  const closeOnGo = `const t = setInterval(() => {
  if (require('node:fs').existsSync(${JSON.stringify(go)})) { clearInterval(t); tavrix.SendClose(); }
}, 20);`;
  try {
    // First run: the service holds the first event, the key point waits behind it; the
    // classroom client closes meanwhile.
    server.behaviours.record.delayMs = 10000;
    let r = await runUntil(`
const tavrix = require(${JSON.stringify(addonPath)});
tavrix.Interface(() => {});
tavrix.InitModule('{"deviceId":"restart-dev"}');
${closeOnGo}`, go, () => server.received.record.length >= 1);
    assert.strictEqual(r.status, 0, r.out);
    assert.ok(server.received.record.length >= 1);
    const kept = fs.readFileSync(cache, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    assert.deepStrictEqual(kept.map((e) => e.eid || `tt${e.tt}`).sort(), ['app_first_start', 'tt4']);

    // Next start: the first flush of the cache (timer 6, made quick here) sends them.
    server.behaviours.record.delayMs = 0;
    r = await runUntil(`
const tavrix = require(${JSON.stringify(testAddonPath)});
const probe = require(${JSON.stringify(probePath)});
probe.attach(${JSON.stringify(testAddonPath)});
tavrix.Interface(() => {});
tavrix.InitModule('{"deviceId":"restart-dev"}');
probe.setTimer(6, 100);
${closeOnGo}`, go, () => server.received.recordBatch.length >= 1);
    assert.strictEqual(r.status, 0, r.out);
    const batches = server.received.recordBatch.map((x) => JSON.parse(x.body));
    assert.strictEqual(batches.length, 1, JSON.stringify(batches));
    assert.deepStrictEqual(batches[0].map((e) => e.did), ['restart-dev', 'restart-dev']);
    assert.deepStrictEqual(batches[0].map((e) => e.eid || `tt${e.tt}`).sort(),
      ['app_first_start', 'tt4']);
    assert.strictEqual(fs.readFileSync(cache, 'utf8'), '');
  } finally {
    server.closeAllConnections?.();
    server.close();
  }
});
