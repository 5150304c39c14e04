'use strict';
// Every way the classroom client ends, in every situation a lesson can be in: node's own exit
// status stays, no crash dump is written, no process but the client's own is touched, and the
// end comes within a bound. Each row is a child node process with a data folder of its own.
//
// Endings: process.exit() in the same tick as a method (InitModule, EnterRoom, LeaveRoom, or
// one that posts a key point), process.exit() inside an event callback (the join's event where
// the channel has one, else an event posted by another thread) and inside the event a method
// hands over before it returns, LeaveRoom and SendClose then process.exit(), an uncaught
// exception, SIGTERM, and the loop running dry.
// Situations: no room, an Agora lesson, a Tencent lesson as teacher and as student, and a lesson
// over the own RTC engine (devcloud's services, signalling and media server).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const {
  testAddonPath, probePath, freePortSync, devcloudServer,
} = require('./helpers');
const { createHttpsServices } = require('../../devcloud/https-services.js');

const root = path.resolve(__dirname, '../..');
const build = process.env.TAVRIX_BUILD_DIR || path.join(root, 'build');
const caDir = path.join(build, 'test-ca');
spawnSync(path.join(root, 'scripts/make-test-ca'), [caDir]);
const agoraProbe = process.env.AGORA_PROBE || path.join(build, 'tests/agora_probe.node');
// Sanitizer builds run several times slower: their bounds grow alike.
const slow = Number(process.env.TAVRIX_TEST_SLOWDOWN || 1);
const ENDING_BOUND_MS = 15000 * slow;
const ROW_BOUND_MS = 90000 * slow;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrix-endings-'));
test.after(() => fs.rmSync(work, { recursive: true, force: true }));

// Stand-ins: a classroom client of a name of our own (a crash filter would end it) and a
// process named Vantor, so the watchdog starts nothing.
const clientName = `EndingsClient${process.pid % 100000}`;
function standIn(name) {
  const file = path.join(work, name);
  if (!fs.existsSync(file)) fs.copyFileSync('/bin/sleep', file);
  fs.chmodSync(file, 0o755);
  const child = spawn(file, ['3600'], { stdio: 'ignore' });
  test.after(() => child.kill('SIGKILL'));
  return child;
}
const vantor = standIn('Vantor');

// A devcloud server as a child process; its port.
function devcloud(script, args) {
  return devcloudServer(script, args, { caDir, timeoutMs: 20000 * slow }).then((s) => s.port);
}

// The services every row's settings point at, started once.
let services;
async function startServices() {
  if (services) return services;
  const https = createHttpsServices({ certDir: caDir });
  await new Promise((resolve) => https.listen(0, '127.0.0.1', resolve));
  test.after(() => https.close());
  const base = `https://127.0.0.1:${https.address().port}`;
  const signalling = await devcloud('signalling.js',
    ['--media-server', path.join(build, 'bin/devcloud_media_server')]);
  const media = `127.0.0.1:${signalling.toString()}`;
  const grs = await devcloud('grs.js', ['--decision', `https://${media}`]);
  services = { base, media, grs };
  return services;
}

// A row's own data folder and settings.
function rowFolder() {
  const dir = fs.mkdtempSync(path.join(work, 'row-'));
  const settings = path.join(dir, 'settings.json');
  fs.writeFileSync(settings, JSON.stringify({
    productionHostUrl: services.base,
    productionApiBaseUrl: services.base,
    caBundle: path.join(caDir, 'ca.pem'),
    linkPort: freePortSync(),
    clientProcessName: clientName,
    agoraAppId: '0123456789abcdef0123456789abcdef',
    productionMediaWebHost: services.media,
    productionGrsHost: '127.0.0.1',
    grsPort: services.grs,
    productionKafkaHost: '127.0.0.1',
    kafkaPort: freePortSync(),
  }));
  return { dir, settings };
}

// The child's preamble: the module (with the stand-ins' controls), the callback, a helper that
// waits for an event or a log line, and InitModule.
function preamble(hostUrl) {
  return `
const fs = require('node:fs');
const tavrix = require(${JSON.stringify(testAddonPath)});
const probe = require(${JSON.stringify(probePath)});
probe.attach(${JSON.stringify(testAddonPath)});
probe.simulatedDevices(1);
const agora = require(${JSON.stringify(agoraProbe)});
agora.simulatedDevices();
agora.setEventDelay(20);
const events = [];
// The event type whose callback ends the process, when the row ends so.
let exitOn = null;
tavrix.Interface((t) => {
  events.push(t);
  if (exitOn && JSON.parse(t).MsgType === exitOn) { ending(); process.exit(0); }
});
const logFile = process.env.APPDATA + '/TavrixData/log/Tavrix.log';
const logged = (text) => fs.existsSync(logFile) && fs.readFileSync(logFile, 'utf8').includes(text);
const event = (type) => events.some((t) => JSON.parse(t).MsgType === type);
function until(pred, what) {
  return new Promise((resolve) => {
    const timer = setInterval(() => {
      if (!pred()) return;
      clearInterval(timer);
      resolve();
    }, 20);
    setTimeout(() => { console.log('timed out waiting for ' + what); process.exit(99); }, ${ROW_BOUND_MS})
      .unref();
  });
}
const ending = () => console.log('ending ' + Date.now());
tavrix.InitModule(${JSON.stringify(JSON.stringify({ hosturl: hostUrl, mobile: '13800000000' }))});
`;
}

const lesson = (fields) => JSON.stringify(JSON.stringify({ lessonId: 'L-1', ...fields }));
// `joinEvent`: the channel's JavaScript event of the join (the Tencent one is sent from the SDK's
// thread, which waits for JavaScript to take it).
const SITUATIONS = {
  'no room': { enter: '', joined: 'true' },
  'an Agora lesson': {
    enter: `tavrix.EnterRoom(${lesson({ channelType: 1, roomId: 'lesson-a', userId: 100000001, roleType: 2 })});`,
    joined: "event('join_room_success')",
    joinEvent: 'join_room_success',
  },
  'a Tencent lesson as teacher': {
    enter: `tavrix.EnterRoom(${lesson({ channelType: 2, roomId: '4321', userId: 123456789, roleType: 0, tencentSign: 'sig' })});`,
    joined: "event('tencent join room succ')",
    joinEvent: 'tencent join room succ',
  },
  'a Tencent lesson as student': {
    enter: `tavrix.EnterRoom(${lesson({ channelType: 2, roomId: '4321', userId: 223456789, roleType: 2, tencentSign: 'sig' })});
tavrix.OnTencentRoomCreate('4321');`,
    joined: "event('tencent join room succ')",
    joinEvent: 'tencent join room succ',
  },
  'an own-RTC lesson': {
    enter: `tavrix.EnterRoom(${lesson({ channelType: 4, roomId: 'lesson-own', userId: 100000001, roleType: 0, duration: 45 })});`,
    joined: "logged('Join room successful.')",
  },
};

const MUTE = JSON.stringify(JSON.stringify({ mute: 0, uid: 100000001 }));
// In the situation's place (entered and joined unless said otherwise), what the child then does.
const ENDINGS = {
  'process.exit() in the same tick as InitModule': {
    only: 'no room', entered: false, script: 'ending(); process.exit(0);', status: 0, cached: true,
  },
  'process.exit() in the same tick as EnterRoom': {
    lesson: true, entered: false, script: 'ENTER ending(); process.exit(0);', status: 0,
  },
  'process.exit() in the same tick as LeaveRoom': {
    lesson: true, script: 'tavrix.LeaveRoom(); ending(); process.exit(0);', status: 0,
  },
  'process.exit() in the same tick as MuteVoice': {
    script: `tavrix.MuteVoice(${MUTE}); ending(); process.exit(0);`, status: 0,
  },
  // At the join's event, or (no such event) at the system information posted by its worker.
  'process.exit() inside an event callback': { inCallback: true, status: 0 },
  // The event a method hands to JavaScript before it returns.
  'process.exit() inside the event of OnUpdateDevice': {
    lesson: true, script: "exitOn = 'UpdateDevice'; tavrix.OnUpdateDevice('{}');", status: 0,
  },
  'LeaveRoom and SendClose, then process.exit()': {
    script: 'tavrix.LeaveRoom(); tavrix.SendClose(); ending(); process.exit(0);', status: 0,
  },
  'an uncaught exception': {
    script: "ending(); setTimeout(() => { throw new Error('boom'); }, 0);", status: 1,
  },
  SIGTERM: { script: "ending(); console.log('ready'); setInterval(() => {}, 1000);", signal: 'SIGTERM' },
  'the loop running dry': { script: 'ending();', status: 0 },
};

function childScript(situation, ending) {
  const s = SITUATIONS[situation];
  const e = ENDINGS[ending];
  if (e.inCallback && s.joinEvent) {
    return `${preamble(services.base)}exitOn = ${JSON.stringify(s.joinEvent)};
${s.enter}
until(() => false, 'the join');  // the addon's handles keep no process alive`;
  }
  if (e.inCallback) {
    return `${preamble(services.base)}${s.enter}
until(() => ${s.joined}, 'the join').then(() => {
  exitOn = 'CurrentSystemData';
  tavrix.GetSystemInfo();
  return until(() => false, 'the event');  // the addon's handles keep no process alive
});`;
  }
  if (e.entered === false) return `${preamble(services.base)}${e.script.replace('ENTER', s.enter)}`;
  return `${preamble(services.base)}${s.enter}
until(() => ${s.joined}, 'the join').then(() => { ${e.script} });`;
}

// Runs a row; resolves with node's status, signal, output and the time from "ending" to the end.
function runRow(script, folder, signal, boundMs = ROW_BOUND_MS + ENDING_BOUND_MS) {
  return new Promise((resolve) => {
    const env = { ...process.env, APPDATA: folder.dir, TAVRIX_SETTINGS: folder.settings, DISPLAY: '' };
    // Sanitizer builds: the module's run-time ahead of node's own libraries.
    if (process.env.TAVRIX_ROW_PRELOAD) env.LD_PRELOAD = process.env.TAVRIX_ROW_PRELOAD;
    if (process.env.TAVRIX_ROW_ASAN_OPTIONS) env.ASAN_OPTIONS = process.env.TAVRIX_ROW_ASAN_OPTIONS;
    const child = spawn(process.execPath, ['-e', script], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    let endingAt = 0;
    child.stdout.on('data', (d) => {
      out += d;
      const m = /ending (\d+)/.exec(out);
      if (m && !endingAt) endingAt = Date.now();
      if (signal && out.includes('ready\n') && !child.signalled) {
        child.signalled = true;
        child.kill(signal);
      }
    });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), boundMs);
    child.on('close', (status, sig) => {
      clearTimeout(timer);
      resolve({ status, signal: sig, out, err, tookMs: endingAt ? Date.now() - endingAt : -1 });
    });
  });
}

function dumpFiles(dir) {
  const dumps = path.join(dir, 'TavrixData/dmp');
  return fs.existsSync(dumps) ? fs.readdirSync(dumps) : [];
}

// Situations a build cannot run (see CMakeLists.txt), by name.
const skipped = (process.env.TAVRIX_ROW_SKIP || '').split(',').filter(Boolean);

test('every ending in every situation keeps node\'s status, writes no dump and ends nothing',
  { timeout: 40 * ROW_BOUND_MS }, async (t) => {
    await startServices();
    for (const situation of Object.keys(SITUATIONS).filter((s) => !skipped.includes(s))) {
      for (const [ending, e] of Object.entries(ENDINGS)) {
        if (e.only && e.only !== situation) continue;
        if (e.lesson && situation === 'no room') continue;
        await t.test(`${ending}, ${situation}`, async () => {
          const folder = rowFolder();
          const client = standIn(clientName);
          const r = await runRow(childScript(situation, ending), folder, e.signal);
          client.kill('SIGKILL');
          const what = JSON.stringify({ status: r.status, signal: r.signal, out: r.out, err: r.err });
          assert.ok(r.tookMs >= 0, `the situation was reached: ${what}`);
          assert.strictEqual(r.signal, e.signal || null, what);
          if (!e.signal) assert.strictEqual(r.status, e.status, what);
          assert.doesNotMatch(r.err, /terminate called|Aborted|core dumped|Sanitizer|runtime error/, what);
          assert.deepStrictEqual(dumpFiles(folder.dir), [], what);
          assert.strictEqual(client.exitCode, null, `the client stand-in was ended: ${what}`);
          assert.strictEqual(client.signalCode, null, `the client stand-in was ended: ${what}`);
          assert.strictEqual(vantor.exitCode, null, `the Vantor stand-in was ended: ${what}`);
          assert.strictEqual(vantor.signalCode, null, `the Vantor stand-in was ended: ${what}`);
          assert.ok(r.tookMs < ENDING_BOUND_MS, `ended ${r.tookMs} ms after the ending began`);
          if (e.cached) {
            // The key point still queued when the process ended waits in the cache.
            const cache = path.join(folder.dir, 'TavrixData/cachedata');
            assert.match(fs.existsSync(cache) ? fs.readFileSync(cache, 'utf8') : '',
              /"eid":"app_first_start"/);
          }
        });
      }
    }
  });

// A teacher's room id that is not all digits: the failed creation and its one retry are logged
// and JavaScript goes on.
test('a Tencent teacher with a room id that is not a number gets its failure and runs on',
  { timeout: 2 * ROW_BOUND_MS }, async () => {
    await startServices();
    const folder = rowFolder();
    const r = await runRow(`${preamble(services.base)}
tavrix.EnterRoom(${lesson({ channelType: 2, roomId: '12a4', userId: 123456789, roleType: 0, tencentSign: 'sig' })});
const failures = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '')
  .split('TX_EVENT_CREATE_ROOM_FAILED').length - 1;
until(() => failures() >= 2, 'two failures').then(() => {
  // The JavaScript thread still runs its timers.
  setTimeout(() => { console.log('alive', failures()); tavrix.SendClose(); }, 200);
});`, folder, null, 20000 * slow);
    const what = JSON.stringify(r);
    assert.match(r.out, /alive 2\n/, what);
    assert.strictEqual(r.status, 0, what);
    assert.deepStrictEqual(dumpFiles(folder.dir), [], what);
  });
