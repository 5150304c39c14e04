'use strict';
// Hostile arguments for every method of the shipped module, in a few node processes: nothing
// thrown inside the addon ends node, every call returns undefined, JavaScript runs on, and no
// crash dump is written.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const {
  addonPath, testAddonPath, probePath, privateDataDir, readLog, standInVantor,
} = require('./helpers');

const dir = privateDataDir();
// A client name of our own: a crash of the old module makes its filter end that name only.
const settings = JSON.parse(fs.readFileSync(process.env.TAVRIX_SETTINGS, 'utf8'));
settings.clientProcessName = `BoundaryClient${process.pid % 100000}`;
fs.writeFileSync(process.env.TAVRIX_SETTINGS, JSON.stringify(settings));
// The watchdog finds this one and starts no Vantor.
standInVantor(dir);

const dumps = path.join(dir, 'TavrixData/dmp');
function dumpFiles() {
  return fs.existsSync(dumps) ? fs.readdirSync(dumps) : [];
}

function childEnv() {
  const env = { ...process.env };
  delete env.DISPLAY;  // no windows of a desktop get the hostile window handles
  if (process.env.TAVRIX_ROW_PRELOAD) env.LD_PRELOAD = process.env.TAVRIX_ROW_PRELOAD;
  if (process.env.TAVRIX_ROW_ASAN_OPTIONS) env.ASAN_OPTIONS = process.env.TAVRIX_ROW_ASAN_OPTIONS;
  return env;
}

// Runs node with `args` in the data folder; resolves with its status, signal and output.
function runNode(args) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, args,
      { cwd: dir, env: childEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    // A "didn't hang" bound only.
    const timer = setTimeout(() => child.kill('SIGKILL'), 90000);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, out, err });
    });
  });
}

function runShare(share, shares) {
  return runNode([path.join(__dirname, 'boundary_child.js'), addonPath, String(share),
    String(shares)]).then((r) => ({ share, ...r }));
}

test('hostile values in every argument of every method leave node running', async () => {
  const shares = 4;
  const runs = await Promise.all([...Array(shares).keys()].map((i) => runShare(i, shares)));
  for (const r of runs) {
    const tail = `\nstdout: ${r.out.slice(-2000)}\nstderr: ${r.err.slice(-2000)}`;
    assert.doesNotMatch(r.err, /terminate called/, `share ${r.share}${tail}`);
    assert.deepStrictEqual([r.status, r.signal], [0, null], `share ${r.share}${tail}`);
    assert.match(r.out, /JS-ALIVE [1-9]\d*/, `share ${r.share}${tail}`);
    assert.doesNotMatch(r.out, /THREW/, `share ${r.share}${tail}`);
  }
  assert.deepStrictEqual(dumpFiles(), []);
});

test('a channel or a window task that throws is logged and everything goes on', async () => {
  const script = `
const tavrix = require(${JSON.stringify(testAddonPath)});
const probe = require(${JSON.stringify(probePath)});
probe.attach(${JSON.stringify(testAddonPath)});
probe.recordChannels();
const events = [];
tavrix.Interface((text) => events.push(text));
tavrix.InitModule('{"mobile":"13800000000"}');
// Each kind of throw from a channel call without and with the channel mutex held: the second
// call is made (the mutex was let go) and both are recorded.
const calls = [];
for (const kind of [1, 2, 3]) {
  probe.throwingChannels(kind);
  tavrix.setChannelProfile(kind);
  tavrix.MuteVoice('{"uid":' + kind + ',"mute":1}');
  calls.push(...probe.channelCalls(1));
}
probe.throwingChannels(0);
console.log('CALLS ' + JSON.stringify(calls));
// The window goes on after a task that throws, with the rest of the same batch.
if (!probe.postThrowingTask()) console.log('NOT POSTED');
const start = Date.now();
const wait = setInterval(() => {
  if (events.some((e) => e.includes('after throw'))) {
    clearInterval(wait);
    tavrix.SendClose();
    console.log('JS-ALIVE');
  } else if (Date.now() - start > 30000) {
    clearInterval(wait);
    console.log('NO EVENT AFTER THE THROW');
  }
}, 20);
`;
  const r = await runNode(['-e', script]);
  const tail = `\nstdout: ${r.out}\nstderr: ${r.err.slice(-2000)}`;
  assert.deepStrictEqual([r.status, r.signal], [0, null], tail);
  assert.match(r.out, /JS-ALIVE/, tail);
  const calls = JSON.parse(r.out.match(/CALLS (.*)/)[1]);
  for (const kind of [1, 2, 3]) {
    assert.ok(calls.includes(`SetChannelProfile:${kind} [locked]`), tail);
    const muted = new RegExp(`^OnMuteAudio:[01]:${kind} \\[locked\\]$`);
    assert.ok(calls.some((c) => muted.test(c)), tail);
  }
  const lines = readLog(dir).map((l) => l.info).filter((i) => typeof i === 'string');
  for (const expected of ['<setChannelProfile> exception: channel fault',
    '<MuteVoice> exception: std::bad_alloc', '<setChannelProfile> exception: unknown',
    '<MainWndProc> exception: task fault']) {
    assert.ok(lines.includes(expected), `${expected} not in the log${tail}`);
  }
  assert.deepStrictEqual(dumpFiles(), []);
});
