'use strict';
// The own-RTC channel against a signalling server that misbehaves: a token service that never
// answers must not hold JavaScript, and a flood of announced streams must not reach it unbounded.
// No display and no media server: the windows are records and the answers carry no media.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, spawnSync } = require('node:child_process');
const { addonPath, privateDataDir, collector, readLog, freePortSync, until } = require('./helpers');
const { createHttpsServices } = require('../../devcloud/https-services.js');

const root = path.resolve(__dirname, '../..');
const build = process.env.TAVRIX_BUILD_DIR || path.join(root, 'build');
const caDir = path.join(build, 'test-ca');
spawnSync(path.join(root, 'scripts/make-test-ca'), [caDir]);

const TEACHER = 100000001;

function signallingServer() {
  const child = spawn(process.execPath, [path.join(root, 'devcloud/signalling.js'),
    '--cert', path.join(caDir, 'server.pem'), '--key', path.join(caDir, 'server-key.pem'),
    '--port', '0'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = collector();
  readline.createInterface({ input: child.stdout }).on('line', (l) => lines(l));
  test.after(() => child.stdin.end());
  const command = async (cmd) => {
    const mark = lines.events.length;
    child.stdin.write(`${JSON.stringify(cmd)}\n`);
    await lines.until((l) => l.slice(mark).some((t) => t.includes('"event":"done"')), 20000);
  };
  return lines.until((l) => l.some((t) => t.includes('"port"')), 20000).then((l) => ({
    lines, command, port: JSON.parse(l.find((t) => t.includes('"port"'))).port,
  }));
}

const joins = (dir) => readLog(dir).filter((r) => typeof r.info === 'string' &&
  r.info.includes('AudioChannelQvRtc::onJoinRoom  Join room successful.')).length;

test('a stalled token service and a flood of streams against the own RTC channel', async (t) => {
  const dir = privateDataDir();
  const services = createHttpsServices({ certDir: caDir });
  await new Promise((resolve) => services.listen(0, '127.0.0.1', resolve));
  test.after(() => services.close());
  const base = `https://127.0.0.1:${services.address().port}`;
  const signalling = await signallingServer();
  fs.writeFileSync(process.env.TAVRIX_SETTINGS, JSON.stringify({
    productionHostUrl: base,
    productionApiBaseUrl: base,
    caBundle: path.join(caDir, 'ca.pem'),
    linkPort: freePortSync(),
    productionMediaWebHost: `127.0.0.1:${signalling.port}`,
    productionKafkaHost: '127.0.0.1',
    kafkaPort: freePortSync(), // the report broker is away
  }));
  const tavrix = require(addonPath);
  const events = collector();
  tavrix.Interface(events);
  tavrix.InitModule(JSON.stringify({ hosturl: base, mobile: String(TEACHER), userName: 'Teacher' }));
  const enter = (room) => tavrix.EnterRoom(JSON.stringify({
    channelType: 4, roomId: room, lessonId: room, userId: TEACHER, roleType: 0, duration: 45,
  }));

  // The token service never answers: EnterRoom comes back with the request unanswered (its
  // limit is 10 s), and leaving ends it.
  await signalling.command({ cmd: 'set', stallToken: true });
  const mark = signalling.lines.events.length;
  enter('lesson-stalled');
  const failed = () => readLog(dir).some((r) => typeof r.info === 'string' &&
    r.info.includes('Authorization failed to enter the room!'));
  assert.ok(!failed(), 'EnterRoom waited for the token service');
  await signalling.lines.until((l) => l.slice(mark).some((x) => x.includes('"event":"tokenStalled"')));
  tavrix.LeaveRoom();
  await signalling.command({ cmd: 'set', stallToken: false });

  // The next lesson joins; then the server announces 2,000 users at once.
  enter('lesson-flood');
  await until(() => joins(dir) === 1, 'the join');
  await signalling.command({ cmd: 'push', count: 2000, vary: 'uid',
    msg: { type: 'addStream', streamId: 9000, uid: 5000 } });
  // One of them goes: once that is logged, every announcement before it has been handled (a
  // leave is only logged, JavaScript hears nothing of it).
  await signalling.command({ cmd: 'push', msg: { type: 'removeStream', streamId: 9000, uid: 5000 } });
  await until(() => readLog(dir).some((r) => typeof r.info === 'string' &&
    r.info.includes('The user uid = 5000 has left the room.')), 'the leave', 60000);
  const joinedEvents = (l) => l.filter((e) => e.includes('"MsgType": "RemoteJoin"'));
  await events.until((l) => joinedEvents(l).length >= 64, 60000);
  assert.strictEqual(joinedEvents(events.events).length, 64);
  assert.ok(!events.events.some((e) => e.includes('RemoteUseroff')));
  const cache = path.join(dir, 'TavrixData/cachedata');
  assert.ok(!fs.existsSync(cache) || fs.statSync(cache).size <= 2097152);

  // The flood's reports wait for a broker that is away: SendClose still keeps its bound (5 s).
  tavrix.LeaveRoom();
  const started = Date.now();
  tavrix.SendClose();
  const took = Date.now() - started;
  t.diagnostic(`SendClose took ${took} ms`);
  assert.ok(took < 5000, `SendClose took ${took} ms`);
  assert.ok(!fs.existsSync(cache) || fs.statSync(cache).size <= 2097152);
});
