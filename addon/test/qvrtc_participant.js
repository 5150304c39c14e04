'use strict';
// The second participant of the own-RTC lesson test, in a process of its own (forked by
// qvrtc_lesson.test.js with its own data folder and settings): a student who enters the room,
// shows the teacher's video and reports each step to the parent.
const fs = require('node:fs');
const path = require('node:path');
const { testAddonPath, probePath, collector, until, windowHandle } = require('./helpers');

const { uid, peer, room, hostUrl, left } = JSON.parse(process.argv[2]);
const tavrix = require(testAddonPath);
const probe = require(probePath);
probe.attach(testAddonPath);
probe.simulatedDevices(1); // the test pattern and tone as camera and microphone
const events = collector();
tavrix.Interface(events);

const report = (step, extra = {}) => process.send({ step, ...extra });
const is = (type, id) => (list) =>
  list.some((t) => { const e = JSON.parse(t); return e.MsgType === type && e.uid === String(id); });

async function main() {
  tavrix.InitModule(JSON.stringify({ hosturl: hostUrl, mobile: String(uid), userName: 'Student' }));
  const classroom = probe.createWindow(left, 0, 900, 600);
  tavrix.setClassRoomWinHandler(windowHandle(classroom));
  // The own window is placed before the room is entered: the picture is drawn at its size.
  tavrix.showLocalVideo(windowHandle(classroom), uid, JSON.stringify({ x: left + 20, y: 20, w: 320, h: 240 }));
  tavrix.EnterRoom(JSON.stringify({
    channelType: 4, roomId: room, lessonId: room, userId: uid, roleType: 2, duration: 45,
  }));
  // The teacher is in the room already: announced with the join.
  await events.until(is('RemoteJoin', peer), 30000);
  report('remote-join');
  tavrix.showRemoteVideoWin(left + 360, 20, 320, 240, peer);
  const own = probe.videoWindow(uid);
  const remote = probe.videoWindow(peer);
  await until(() => probe.windowColours(own) > 1 && probe.windowColours(remote) > 1, 'frames', 30000);
  report('frames', { own: probe.windowColours(own), remote: probe.windowColours(remote) });

  // The teacher mutes the own video: its window here hides.
  await until(() => probe.windowState(remote).mapped === 0, 'the teacher\'s video muted');
  report('remote-muted');
  // The teacher leaves: only logged; JavaScript hears nothing and the window stays.
  const logFile = path.join(process.env.APPDATA, 'TavrixData/log/Tavrix.log');
  const leftLine = `The user uid = ${peer} has left the room.`;
  await until(() => fs.existsSync(logFile) && fs.readFileSync(logFile, 'utf8').includes(leftLine),
    'the teacher\'s leave', 30000);
  if (events.events.some((t) => t.includes('RemoteUseroff'))) throw new Error('RemoteUseroff sent');
  if (probe.videoWindow(peer) === 0) throw new Error('the teacher\'s window went');
  // Ends while still in the room.
  process.send({ step: 'remote-left' }, () => process.exit(0));
}

main().catch((e) => {
  report('failed', { error: String(e && e.stack || e), events: events.events });
  process.exitCode = 1;
  process.disconnect();
});
