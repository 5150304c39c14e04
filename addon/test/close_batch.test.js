'use strict';
// Thousands of analytics events waiting for a failing service when the classroom client closes:
// SendClose and process.exit hand them to the cache together, so JavaScript is not held while
// they are written one by one, and the newest of them are in the cache, in order.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { testAddonPath, probePath, privateDataDir, freePortSync } = require('./helpers');
const { createHttpsServices } = require('../../devcloud/https-services.js');

const build = process.env.TAVRIX_BUILD_DIR || path.resolve(__dirname, '../../build');
const caDir = path.join(build, 'test-ca');
spawnSync(path.resolve(__dirname, '../../scripts/make-test-ca'), [caDir]);

const kEvents = 3000;

// The child queues kEvents device-list events (20 KB cbStr each); once the file `go` appears it
// ends as `how` says and prints what it measured, one JSON line before it exits. The module is
// the shipped one with the test controls.
function childScript(go, how) {
  return `
const fs = require('node:fs');
const tavrix = require(${JSON.stringify(testAddonPath)});
const probe = require(${JSON.stringify(probePath)});
probe.attach(${JSON.stringify(testAddonPath)});
probe.simulatedDevices(1);  // the device lists without the sound server's round trips
tavrix.Interface(() => {});
tavrix.InitModule('{"deviceId":"batch-dev"}');
const pad = 'p'.repeat(20000);
for (let i = 0; i < ${kEvents}; i++) tavrix.getDeviceInfoV2('#' + i + '#' + pad);
const wait = setInterval(() => {
  if (!fs.existsSync(${JSON.stringify(go)})) return;
  clearInterval(wait);
  const report = {};
  if (${JSON.stringify(how)} === 'SendClose') {
    const t0 = process.hrtime.bigint();
    tavrix.SendClose();
    report.sendCloseMs = Number(process.hrtime.bigint() - t0) / 1e6;
    // The loop's turns after it (the held drops are written on one of them).
    let last = process.hrtime.bigint();
    let longest = 0;
    const tick = setInterval(() => {
      const now = process.hrtime.bigint();
      longest = Math.max(longest, Number(now - last) / 1e6);
      last = now;
    }, 5);
    setTimeout(() => {
      clearInterval(tick);
      report.longestTurnMs = longest;
      console.log('REPORT ' + JSON.stringify(report));
      process.exit(0);
    }, 1500);
  } else {
    console.log('REPORT ' + JSON.stringify(report));
    process.exit(0);
  }
}, 10);
`;
}

// Runs the child; resolves with its status, output and the time from its report to its end.
function run(script, go, ready) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let reportedAt = 0;
    child.stdout.on('data', (d) => {
      out += d;
      if (!reportedAt && out.includes('REPORT ')) reportedAt = performance.now();
    });
    child.stderr.on('data', (d) => { out += d; });
    const poll = setInterval(() => {
      if (ready()) {
        clearInterval(poll);
        fs.writeFileSync(go, '');
      }
    }, 20);
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      clearInterval(poll);
      const exitMs = reportedAt ? performance.now() - reportedAt : NaN;
      const m = out.match(/REPORT (\{.*\})/);
      resolve({ status, signal, out, exitMs, report: m ? JSON.parse(m[1]) : null });
    });
  });
}

for (const how of ['SendClose', 'process.exit']) {
  test(`${how} with ${kEvents} analytics events waiting neither holds JavaScript nor the exit`,
    async (t) => {
      const server = createHttpsServices({ certDir: caDir });
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
      const dir = privateDataDir();
      fs.writeFileSync(process.env.TAVRIX_SETTINGS, JSON.stringify({
        productionApiBaseUrl: `https://127.0.0.1:${server.address().port}`,
        caBundle: path.join(caDir, 'ca.pem'),
        linkPort: freePortSync(),
        clientProcessName: 'NoClientHere',
      }));
      const go = path.join(dir, 'go');
      server.behaviours.record.status = 500;
      try {
        // Closed once the service has failed a few events: the rest wait in the queue.
        const r = await run(childScript(go, how), go, () => server.received.record.length >= 20);
        assert.strictEqual(r.status, 0, `${r.signal} ${r.out.slice(-2000)}`);
        assert.ok(r.report, r.out.slice(-2000));
        t.diagnostic(`${how}: ${JSON.stringify(r.report)}, exit ${r.exitMs.toFixed(0)} ms, ` +
          `${server.received.record.length} events sent`);
        // "Didn't block" bounds, several times what a loaded machine takes.
        if (how === 'SendClose') assert.ok(r.report.sendCloseMs < 2000, JSON.stringify(r.report));
        assert.ok(r.exitMs < 10000, `exit took ${r.exitMs} ms`);

        // Every event failed or was dropped, so the cache ends with the newest ones, in order.
        const cache = fs.readFileSync(path.join(dir, 'TavrixData/cachedata'), 'utf8');
        assert.ok(cache.length <= 2097152, `${cache.length} bytes`);
        const numbers = cache.split('\n').filter(Boolean).map((line) => {
          const m = JSON.parse(line).ep?.match(/#(\d+)#/);
          return m ? Number(m[1]) : -1;
        }).filter((n) => n >= 0);
        assert.ok(numbers.length >= 50, `${numbers.length} events cached`);
        const expected = numbers.map((_, i) => kEvents - numbers.length + i);
        assert.deepStrictEqual(numbers, expected);
      } finally {
        server.closeAllConnections?.();
        server.close();
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
}
