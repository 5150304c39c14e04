'use strict';
// One participant of the own-RTC room test, in a process of its own (forked by
// qvrtc_room.test.js with its own data folder and settings): publishes the test camera, enters
// when the parent says so, shows every other participant's video as it is announced and reports
// each one whose picture moves; leaves when told.
const { testAddonPath, probePath, collector, until, windowHandle } = require('./helpers');

const { uid, peers, room, hostUrl, left } = JSON.parse(process.argv[2]);
const tavrix = require(testAddonPath);
const probe = require(probePath);
probe.attach(testAddonPath);
probe.simulatedDevices(1); // the test pattern and tone as camera and microphone
const events = collector();
tavrix.Interface(events);

const report = (step, extra = {}) => process.send({ step, uid, ...extra });
const joined = (peer) => events.events.some((t) => {
  const e = JSON.parse(t);
  return e.MsgType === 'RemoteJoin' && e.uid === String(peer);
});

let leave = false;
process.on('message', (m) => {
  if (m === 'enter') enter().catch(fail);
  if (m === 'leave') leave = true;
});

async function enter() {
  tavrix.EnterRoom(JSON.stringify({
    channelType: 4, roomId: room, lessonId: room, userId: uid, roleType: 2, duration: 45,
  }));
  const shown = new Map(); // peer -> window
  const seen = new Set();
  await until(() => {
    for (const [i, peer] of peers.entries()) {
      if (!shown.has(peer) && joined(peer)) {
        tavrix.showRemoteVideoWin(left + 200 + i * 180, 20, 160, 120, peer);
        shown.set(peer, probe.videoWindow(peer));
      }
      if (shown.has(peer) && !seen.has(peer) && probe.windowColours(shown.get(peer)) > 1) {
        seen.add(peer);
        report('pair', { from: peer });
      }
    }
    return seen.size === peers.length;
  }, 'every other participant\'s picture', 60000);
  report('frames');
  await until(() => leave, 'the parent\'s leave', 90000);
  tavrix.LeaveRoom();
  tavrix.SendClose();
  process.send({ step: 'left', uid }, () => process.exit(0));
}

function fail(e) {
  report('failed', { error: String(e && e.stack || e), events: events.events });
  process.exitCode = 1;
  process.disconnect();
}

try {
  tavrix.InitModule(JSON.stringify({ hosturl: hostUrl, mobile: String(uid), userName: `P${uid}` }));
  const classroom = probe.createWindow(left, 0, 900, 600);
  tavrix.setClassRoomWinHandler(windowHandle(classroom));
  // The own window is placed before the room is entered: the picture is drawn at its size.
  tavrix.showLocalVideo(windowHandle(classroom), uid, JSON.stringify({ x: left + 20, y: 20, w: 160, h: 120 }));
  report('ready');
} catch (e) {
  fail(e);
}
