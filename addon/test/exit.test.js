'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const { addonPath, testAddonPath, probePath, privateDataDir } = require('./helpers');

privateDataDir();

// A child that loads the addon, starts threads that keep posting and a timer, and simply ends.
const child = `
const tavrix = require(${JSON.stringify(testAddonPath)});
const probe = require(${JSON.stringify(probePath)});
probe.attach(${JSON.stringify(testAddonPath)});
let n = 0;
tavrix.Interface(() => { n++; });
tavrix.InitModule('{}');
probe.setTimer(3, 5);
probe.startPosters(4, 1000000, 20000);
setTimeout(() => { console.log('events', n > 0); }, 100);
`;

test('a script that never calls SendClose exits cleanly and promptly', () => {
  const start = Date.now();
  const r = spawnSync(process.execPath, ['-e', child], { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, /events true/);
  assert.ok(Date.now() - start < 10000);
});

test('the bridge window alone does not keep node alive', () => {
  const r = spawnSync(process.execPath, ['-e',
    `const t = require(${JSON.stringify(addonPath)}); t.InitModule('{}');`],
  { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(r.status, 0, r.stderr);
});
