'use strict';
// The classroom client enters a lesson over the Agora channel with the SDK stand-in: join, a
// remote user joins, first frames, quality samples, the remote user leaves, leave. The real
// addon; the stand-in's simulated room is driven through its own probe.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { addonPath, privateDataDir, collector } = require('./helpers');

privateDataDir();
delete process.env.DISPLAY; // video windows as records: nothing drawn
const settingsFile = process.env.TAVRIX_SETTINGS;
const settings = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
settings.agoraAppId = '0123456789abcdef0123456789abcdef';
fs.writeFileSync(settingsFile, JSON.stringify(settings));

const tavrix = require(addonPath);
const agora = require(process.env.AGORA_PROBE);
agora.simulatedDevices();
agora.setEventDelay(20);
agora.setMicLevel(0); // the own level stays 0: no "agora speech analysis"

const events = collector();
tavrix.Interface(events);
tavrix.InitModule('{}');

const REMOTE = 200000002;
// Periodic samples arrive between the lesson's steps; they are checked on their own.
const OTHER = new Set(['last_device_change']);
const SAMPLES = new Set(['rtcStatus', 'NetQA', 'LocalVideoStats', 'RemoteVideoStats', 'volumn level']);
const parsed = () => events.events.map((e) => JSON.parse(e));
const has = (type, pred = () => true) => (list) =>
  list.some((e) => { const v = JSON.parse(e); return v.MsgType === type && pred(v); });

test('a lesson over the Agora channel, every event in order', async () => {
  tavrix.EnterRoom(JSON.stringify({
    channelType: 1, roomId: 'lesson-agora', lessonId: 'L-1', userId: 100000001, roleType: 2, isFace: 1,
  }));
  // Join success, and the local audio and video started (their order is the SDK's).
  await events.until(has('join_room_success'));
  await events.until(has('onFirstLocalAudioFrame'));
  await events.until(has('onFirstLocalVideoFrame'));

  agora.addRemoteUser(REMOTE, true, true);
  await events.until(has('onFirstRemoteAudioFrame'));
  // Quality samples of the lesson, the remote user's video among them.
  await events.until(has('RemoteVideoStats', (v) => v.uid === REMOTE));
  agora.removeRemoteUser(REMOTE, 0);
  await events.until(has('RemoteUseroff'));

  tavrix.LeaveRoom();
  const count = events.events.length;
  await new Promise((r) => setTimeout(r, 300));
  // Nothing of the lesson after the leave: its samples stop with the room.
  assert.deepStrictEqual(events.events.slice(count).map((e) => JSON.parse(e).MsgType)
    .filter((t) => !['volumn level'].includes(t)), []);

  const lesson = parsed().filter((e) => !SAMPLES.has(e.MsgType) && !OTHER.has(e.MsgType));
  const local = lesson.slice(0, 3).map((e) => e.MsgType).sort();
  assert.deepStrictEqual(local, ['join_room_success', 'onFirstLocalAudioFrame', 'onFirstLocalVideoFrame']);
  assert.deepStrictEqual(lesson.slice(3), [
    { MsgType: 'RemoteJoin', uid: String(REMOTE) },
    { MsgType: 'onFirstRemoteAudioFrame', uid: REMOTE, elapsed: 40 },
    { MsgType: 'RemoteUseroff', uid: String(REMOTE) },
  ]);

  // The samples: the room's statistics, the network quality of the own user and the remote
  // one, the video of both sides and the remote user's level.
  const samples = parsed().filter((e) => SAMPLES.has(e.MsgType));
  const status = samples.find((e) => e.MsgType === 'rtcStatus');
  assert.ok(status && status.uerCount >= 1 && typeof status.cpuTotalUsage === 'number');
  assert.ok(samples.some((e) => e.MsgType === 'NetQA' && e.uid === 0 && e.rxQuality === 1));
  assert.ok(samples.some((e) => e.MsgType === 'NetQA' && e.uid === REMOTE));
  assert.ok(samples.some((e) => e.MsgType === 'LocalVideoStats' && e.sentFrameRate > 0));
  assert.ok(samples.some((e) => e.MsgType === 'volumn level' &&
    e.data.some((d) => d.uid === REMOTE && d.value > 0)));
  // The own volume indication was asked for; the own camera is on.
  assert.strictEqual(agora.parameter('che.audio.volume_indication'), '{"interval":400,"smooth":3}');
  assert.strictEqual(agora.parameter('rtc.video.capture'), 'true');
  tavrix.SendClose();
});
