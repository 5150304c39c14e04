'use strict';
// The room, media and device methods as the classroom client calls them, each reaching a
// recording channel registered for every channel type.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
// The test module: the probe drives its test-control entry points.
const { testAddonPath: addonPath, probePath, privateDataDir, collector } = require('./helpers');

const dir = privateDataDir();
delete process.env.DISPLAY; // video windows as records: nothing drawn
const tavrix = require(addonPath);
const probe = require(probePath);
assert.ok(probe.attach(addonPath));
probe.recordChannels();
probe.simulatedDevices(1);

const events = collector();
tavrix.Interface(events);

const md5 = (text) => crypto.createHash('md5').update(text).digest('hex');
const AGORA = 1;
const TENCENT = 2;
const QVRTC = 4;

// The Tencent channel current, every channel's record empty.
function tencentCurrent() {
  tavrix.EnterRoom(JSON.stringify({ channelType: TENCENT, roomId: 't', userId: 9 }));
  for (const type of [AGORA, TENCENT, QVRTC]) probe.channelCalls(type);
}

test('every method reaches its channel as the method table says', () => {
  const rows = [
    // [method, arguments, channel type that gets the call (and is current after), its calls]
    ['onUserLeaveRoom', ['{"id":"1"}'], TENCENT, ['onUserLeaveRoom:{"id":"1"} [locked]']],
    ['MuteVoice', ['{"mute":1,"uid":5}'], TENCENT, ['OnMuteAudio:0:5 [locked]']],
    ['MuteVideo', ['{"mute":0,"uid":5}'], TENCENT, ['OnMuteVideo:1:5 [locked]']],
    ['FaceValue', ['{"value":"50"}'], TENCENT, ['OnFaceValue:0 [locked]']],
    // Unlocked: its event can reach JavaScript inline, where a callback may end the process.
    ['OnUpdateDevice', ['{"voiceid":"x"}'], TENCENT, ['OnUpdateDevice:{"voiceid":"x"}']],
    ['SwitchDevice', [1, 'abc'], TENCENT, ['OnSwitchDevice:1:abc [locked]']],
    ['pushTencentStream', [], TENCENT, ['PushTencentStream [locked]']],
    ['OnTencentRoomCreate', ['room-1'], TENCENT, ['OnTencentRoomCreate:room-1 [locked]']],
    ['initInstance', [], AGORA, ['InitInstance']],
    ['setChannelProfile', [1], AGORA, ['SetChannelProfile:1 [locked]']],
    ['setClientRole', [2], AGORA, ['SetClientRole:2 [locked]']],
    ['joinRoom', ['ch', 7], AGORA, ['JoinChannel:ch:7:0:0']],
    ['startAudioMixing', ['a.mp3', true, false, 2], AGORA, ['StartAudioMixing:a.mp3:1:0:2']],
    ['stopAudioMixing', [], AGORA, ['StopAudioMixing']],
    ['pauseAudioMixing', [], AGORA, ['PauseAudioMixing']],
    ['resumeAudioMixing', [], AGORA, ['ResumeAudioMixing']],
    ['startRecordingVantor', [300], AGORA, ['StartRecordingVantor:300 [locked]']],
    ['stopRecordingVantor', [], AGORA, ['StopRecordingVantor [locked]']],
    ['stopCaptureVantor', [3], AGORA, ['StopCaptureVantor [locked]']],
    ['startPlaybackVantor', ['s.wav'], AGORA, ['StartPlaybackVantor:s.wav [locked]']],
    ['stopPlaybackVantor', [], AGORA, ['StopPlaybackVantor [locked]']],
    ['enableLastmileTest', [], AGORA, ['EnableLastmileTest [locked]']],
    ['disableLastmileTest', [], AGORA, ['DisableLastmileTest [locked]']],
  ];
  for (const [method, args, target, calls] of rows) {
    tencentCurrent();
    assert.strictEqual(tavrix[method](...args), undefined);
    for (const type of [AGORA, TENCENT, QVRTC]) {
      assert.deepStrictEqual(probe.channelCalls(type), type === target ? calls : [],
        `${method} on channel ${type}`);
    }
  }
});

test('EnterRoom keeps a current Tencent lesson, leaves anything else first', () => {
  tencentCurrent();
  tavrix.EnterRoom('{"channelType":2,"roomId":"t2","userId":3,"duration":60}');
  assert.deepStrictEqual(probe.channelCalls(TENCENT), ['Init:t2:3', 'JoinChannel:t2:3:0:60']);
  tavrix.EnterRoom('{"channelType":1,"roomId":"a1","userId":4,"roleType":2}');
  assert.deepStrictEqual(probe.channelCalls(TENCENT), ['LeaveChannel:0']);
  assert.deepStrictEqual(probe.channelCalls(AGORA), ['Init:a1:4', 'JoinChannel:a1:4:2:0']);
  tavrix.EnterRoom('{"channelType":1,"roomId":"a2","userId":4}');
  assert.deepStrictEqual(probe.channelCalls(AGORA),
    ['LeaveChannel:0', 'Init:a2:4', 'JoinChannel:a2:4:0:0']);
  tavrix.EnterRoom('not json'); // no channel: nothing after the leave
  assert.deepStrictEqual(probe.channelCalls(AGORA), ['LeaveChannel:0']);
  tavrix.MuteVoice('{}');
  tavrix.LeaveRoom();
  for (const type of [AGORA, TENCENT, QVRTC]) assert.deepStrictEqual(probe.channelCalls(type), []);
});

test('getDeviceInfo answers inside the call', () => {
  events.events.length = 0;
  tavrix.getDeviceInfo();
  assert.strictEqual(events.events.length, 1);
  const event = JSON.parse(events.events[0]);
  assert.strictEqual(event.MsgType, 'device info');
  assert.deepStrictEqual(event.data.videos, [{ name: 'Simulated Camera', id: md5('sim-camera-0') }]);
  assert.strictEqual(event.data.currentVoiceId, md5('sim-mic-0'));
  assert.strictEqual(event.data.currentSpeakerName, 'Simulated Speaker');

  tavrix.getDeviceInfoV2('cb "7"');
  const v2 = JSON.parse(events.events[1]);
  assert.strictEqual(v2.cbStr, 'cb "7"');
  assert.deepStrictEqual(v2.data.voices, [{ deviceName: 'Simulated Microphone', deviceId: md5('sim-mic-0'), type: '0' }]);
});

test('DeviceInfo stores the names it is given in device.ini', () => {
  const file = path.join(dir, 'TavrixData/device.ini');
  fs.writeFileSync(file, '[camera]\nname=Old\nid=old-id\n[speaker]\nname=Kept\n');
  tavrix.DeviceInfo('{"camera name":"New Camera","mic name":"default"}');
  const text = fs.readFileSync(file, 'utf8');
  assert.match(text, /name=New Camera/);
  assert.match(text, /\[speaker\]\nname=Kept/);
  assert.doesNotMatch(text, /null|old-id/);
});
