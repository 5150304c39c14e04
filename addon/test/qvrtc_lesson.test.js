'use strict';
// A lesson over the own RTC engine (channel type 4), end to end: devcloud's HTTPS services,
// server selection (grs.js) and signalling with its media server; the teacher here, a student in
// a second node process (qvrtc_participant.js); real WebRTC between them, drawn into the video
// windows of a private X server. The WebRTC wrapper captures its test pattern and tone, so the
// pictures do not depend on the machine's devices.
//
// What a lesson over this channel needs:
// - Settings (beside the usual caBundle and host URLs): `productionMediaWebHost` (host:port of
//   the signalling and token server) for the production environment, or `testMediaWebHost` for
//   the others; `productionGrsHost` and `grsPort` (default 8080) where server selection listens
//   (the test environment uses the test media web host's name with `grsPort`);
//   `productionKafkaHost`/`testKafkaHost` and `kafkaPort` (default 9092) for the engine's reports.
//   The environment is chosen by InitModule's `hosturl`, as for every channel.
// - Calls, in order: Interface(cb); InitModule({hosturl,...}); setClassRoomWinHandler(window);
//   showLocalVideo(window, uid, {x,y,w,h}) (the own picture is drawn at that window's size, so
//   place it before entering); EnterRoom({channelType: 4, roomId, lessonId, userId, roleType
//   (0 teacher, 1 watcher, 2 student), duration}); on each {"MsgType": "RemoteJoin","uid":"<uid>"}
//   showRemoteVideoWin(x, y, w, h, uid), which subscribes; MuteVideo/MuteVoice({mute: 0|1, uid});
//   a remote user's leave sends no event and leaves its window in place (Tavrix.log has "The
//   user uid = <uid> has left the room."); LeaveRoom() removes every window; the next lesson
//   starts again at showLocalVideo; SendClose() at the end.
// - The media-server list comes from Vantor over the local link ("GrsServerList"); without one
//   the engine joins the media web host directly. The channel sends no join event of its own:
//   its join shows in Tavrix.log ("Join room successful.") and the key point "join_room_success".
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync, fork } = require('node:child_process');
const {
  testAddonPath, probePath, privateDataDir, collector, readLog, freePortSync, frame,
  until, windowHandle, devcloudServer,
} = require('./helpers');
const { createHttpsServices } = require('../../devcloud/https-services.js');

assert.ok(process.env.DISPLAY, 'needs an X display');
const root = path.resolve(__dirname, '../..');
const build = process.env.TAVRIX_BUILD_DIR || path.join(root, 'build');
const caDir = path.join(build, 'test-ca');
spawnSync(path.join(root, 'scripts/make-test-ca'), [caDir]);

const TEACHER = 100000001;
const STUDENT = 100000002;

// A devcloud server as a child process: its JSON lines collected, its port from the first.
function devcloud(script, args) {
  return devcloudServer(script, args, { caDir });
}

const joins = (dir) => readLog(dir).filter((r) => typeof r.info === 'string' &&
  r.info.includes('AudioChannelQvRtc::onJoinRoom  Join room successful.')).length;

test('a lesson over the own RTC engine with a second participant, and the next lesson', async () => {
  const dir = privateDataDir();
  const services = createHttpsServices({ certDir: caDir });
  await new Promise((resolve) => services.listen(0, '127.0.0.1', resolve));
  test.after(() => services.close());
  const base = `https://127.0.0.1:${services.address().port}`;
  const signalling = await devcloud('signalling.js',
    ['--media-server', path.join(build, 'bin/devcloud_media_server')]);
  const media = `127.0.0.1:${signalling.port}`;
  const grs = await devcloud('grs.js', ['--decision', `https://${media}`]);

  const settings = (linkPort) => JSON.stringify({
    productionHostUrl: base,
    productionApiBaseUrl: base,
    caBundle: path.join(caDir, 'ca.pem'),
    linkPort,
    productionMediaWebHost: media,
    productionGrsHost: '127.0.0.1',
    grsPort: grs.port,
    productionKafkaHost: '127.0.0.1',
    kafkaPort: freePortSync(),
  });
  const linkPort = freePortSync();
  fs.writeFileSync(process.env.TAVRIX_SETTINGS, settings(linkPort));

  const tavrix = require(testAddonPath);
  const probe = require(probePath);
  assert.ok(probe.attach(testAddonPath));
  probe.simulatedDevices(1); // the test pattern and tone as camera and microphone
  const events = collector();
  tavrix.Interface(events);
  tavrix.InitModule(JSON.stringify({ hosturl: base, mobile: String(TEACHER), userName: 'Teacher' }));

  // Vantor's measured server list arrives over the link and is kept.
  const serverList = JSON.stringify({ MsgType: 'GrsServerList',
    nodePerf: [{ url: `https://${media}`, delay: 3.5 }] });
  let link;
  await until(() => {
    if (link && !link.destroyed && link.connected) return true;
    if (!link || link.destroyed) {
      link = net.connect(linkPort, '127.0.0.1');
      link.on('connect', () => { link.connected = true; link.write(frame(serverList)); });
      link.on('error', () => {});
    }
    return false;
  }, 'the link');
  test.after(() => link.destroy());
  await until(() => readLog(dir).some((r) => typeof r.info === 'string' && r.info.includes(' GRS LIst ')),
    'the server list');

  // The teacher enters; the own window shows the own picture.
  const classroom = probe.createWindow(0, 0, 900, 600);
  tavrix.setClassRoomWinHandler(windowHandle(classroom));
  tavrix.showLocalVideo(windowHandle(classroom), TEACHER, '{"x":20,"y":20,"w":320,"h":240}');
  tavrix.EnterRoom(JSON.stringify({
    channelType: 4, roomId: 'lesson-own', lessonId: 'lesson-own', userId: TEACHER, roleType: 0,
    duration: 45,
  }));
  await until(() => joins(dir) === 1, 'the teacher\'s join');
  // The server list reached the engine, which asked server selection with it.
  await grs.lines.until((l) => l.some((t) => t.includes('"sendTestResult"') && t.includes(media)));
  const own = probe.videoWindow(TEACHER);
  await until(() => probe.windowColours(own) > 1, 'the own picture');
  // The own stream is up at the media server before the student comes.
  await until(() => readLog(dir).some((r) => typeof r.info === 'string' &&
    r.info.includes('onPublished  Publish stream successful.')), 'the own stream', 30000);

  // The student joins from another process.
  const studentDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrix-student-'));
  fs.writeFileSync(path.join(studentDir, 'settings.json'), settings(freePortSync()));
  const student = fork(path.join(__dirname, 'qvrtc_participant.js'), [JSON.stringify({
    uid: STUDENT, peer: TEACHER, room: 'lesson-own', hostUrl: base, left: 960,
  })], { env: { ...process.env, APPDATA: studentDir, TAVRIX_SETTINGS: path.join(studentDir, 'settings.json') } });
  test.after(() => { if (student.exitCode === null) student.kill('SIGKILL'); });
  const steps = [];
  student.on('message', (m) => steps.push(m));
  const step = async (name) => {
    await until(() => steps.some((s) => s.step === name || s.step === 'failed'), `student: ${name}`, 60000);
    const failed = steps.find((s) => s.step === 'failed');
    assert.ok(!failed, failed && `${failed.error}\n${JSON.stringify(failed.events)}`);
  };

  // Each side hears of the other and draws the other's moving picture.
  await events.until((l) => l.includes(`{"MsgType": "RemoteJoin","uid":"${STUDENT}"}`), 30000);
  tavrix.showRemoteVideoWin(360, 20, 320, 240, STUDENT);
  const remote = probe.videoWindow(STUDENT);
  await until(() => probe.windowColours(remote) > 1, 'the student\'s picture', 30000);
  await step('remote-join');
  await step('frames');

  // The teacher mutes the own video: the student's window of it hides.
  tavrix.MuteVideo(JSON.stringify({ mute: 0, uid: TEACHER }));
  await until(() => probe.windowState(own).mapped === 0, 'the own window hidden');
  await step('remote-muted');
  tavrix.MuteVideo(JSON.stringify({ mute: 1, uid: TEACHER }));
  await until(() => probe.windowState(own).mapped === 1, 'the own window shown again');

  // The teacher leaves: every window goes; the student's log shows it.
  tavrix.LeaveRoom();
  assert.strictEqual(probe.videoWindow(TEACHER), 0);
  assert.strictEqual(probe.videoWindow(STUDENT), 0);
  await step('remote-left');
  // The student's process ends with process.exit() while still in the room: the engine leaves
  // and stops all the same, node's exit status stays, and no crash dump is written.
  await new Promise((resolve) => (student.exitCode !== null ? resolve() : student.on('exit', resolve)));
  assert.strictEqual(student.exitCode, 0);
  const dumps = path.join(studentDir, 'TavrixData/dmp');
  assert.deepStrictEqual(fs.existsSync(dumps) ? fs.readdirSync(dumps) : [], []);
  const engineLog = fs.readFileSync(path.join(studentDir, 'TavrixData/log/qvrtc.log'), 'utf8');
  for (const line of ['## CQvRtcEngineInternal::leaveRoom ##', '## CQvRtcEngineInternal::unInitModule ##',
    '## CQvRtcEngineInternal::unInitEngine ##']) assert.ok(engineLog.includes(line), line);

  // The next lesson joins again (with the server decided in the first).
  tavrix.showLocalVideo(windowHandle(classroom), TEACHER, '{"x":20,"y":20,"w":320,"h":240}');
  tavrix.EnterRoom(JSON.stringify({
    channelType: 4, roomId: 'lesson-own-2', lessonId: 'lesson-own-2', userId: TEACHER,
    roleType: 0, duration: 45,
  }));
  await until(() => joins(dir) === 2, 'the next lesson\'s join');
  await until(() => probe.windowColours(probe.videoWindow(TEACHER)) > 1, 'the own picture again');
  await signalling.lines.until((l) => l.some((t) => t.includes('"event":"token"') &&
    t.includes('"room":"lesson-own-2"')));
  tavrix.LeaveRoom();
  tavrix.SendClose();

  // Only this lesson's events reached JavaScript from the channel, in order.
  const mine = events.events.map((t) => JSON.parse(t))
    .filter((e) => ['RemoteJoin', 'RemoteUseroff'].includes(e.MsgType));
  assert.deepStrictEqual(mine, [{ MsgType: 'RemoteJoin', uid: String(STUDENT) }]);
  fs.rmSync(studentDir, { recursive: true, force: true });
});
