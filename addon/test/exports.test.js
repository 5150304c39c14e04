'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { addonPath, privateDataDir, readLog } = require('./helpers');

const dir = privateDataDir();
const tavrix = require(addonPath);

const NAMES = [
  'InitModule', 'Interface', 'updateModuleInfo', 'ToggleScreen', 'GetSystemInfo',
  'getSystemInfoV2', 'sendVantor', 'UploadLog', 'StartRecord', 'StopRecord', 'ScreenShot',
  'setClassRoomWinHandler', 'EnterClass', 'EnterRoom', 'LeaveRoom', 'LogOut', 'SendClose',
  'onUserLeaveRoom', 'MuteVoice', 'MuteVideo', 'ShowVideo', 'moveVideoWin', 'showRemoteVideoWin',
  'showLocalVideo', 'FaceValue', 'SetRobotDeviceMode', 'OnUpdateDevice', 'OnUpdateSpeaker',
  'OnUpdateMic', 'SwitchDevice', 'initInstance', 'setChannelProfile', 'setClientRole', 'joinRoom',
  'startAudioMixing', 'stopAudioMixing', 'pauseAudioMixing', 'resumeAudioMixing', 'DeviceInfo',
  'getDeviceInfo', 'getDeviceInfoV2', 'startRecordingVantor', 'stopRecordingVantor',
  'startCaptureVantor', 'stopCaptureVantor', 'startPlaybackVantor', 'stopPlaybackVantor',
  'enableLastmileTest', 'disableLastmileTest', 'OnTencentRoomCreate', 'pushTencentStream',
];

test('the exports hold the 51 methods in order, each named by its key', () => {
  assert.deepStrictEqual(Object.keys(tavrix), NAMES);
  for (const name of NAMES) {
    assert.strictEqual(typeof tavrix[name], 'function', name);
    assert.strictEqual(tavrix[name].name, name);
  }
});

function lastInfo(prefix) {
  const infos = readLog(dir).filter((r) => r.logType === 'common').map((r) => r.info);
  const found = infos.filter((i) => i.startsWith(prefix));
  return found[found.length - 1];
}

test('arguments are converted like the classroom client expects', () => {
  const symbol = Symbol('s');
  const throwing = { toString() { throw new Error('nope'); }, valueOf() { throw new Error('no'); } };
  const cases = [
    // [method, args, log prefix, expected log line]
    ['moveVideoWin', [1, -2, 3.9, '40', 7], 'MoveVideoWin', 'MoveVideoWin:  x,y,w,h,uid,1,-2,3,40,7'],
    ['moveVideoWin', [], 'MoveVideoWin', 'MoveVideoWin:  x,y,w,h,uid,0,0,0,0,0'],
    ['moveVideoWin', [2 ** 32 + 5, 'x', null, true, -1], 'MoveVideoWin',
      'MoveVideoWin:  x,y,w,h,uid,5,0,0,1,4294967295'],
    ['moveVideoWin', [throwing, 10n, symbol, {}, 2 ** 32 + 3], 'MoveVideoWin',
      'MoveVideoWin:  x,y,w,h,uid,0,0,0,0,3'],
    ['showRemoteVideoWin', [5, 6, 7, 8, 9], 'ShowRemoteVideoWin id',
      'ShowRemoteVideoWin id 9,x:5,y:6 cx:7, cy:8'],
    ['startAudioMixing', ['a.mp3', 1, '', -1.5], '<startAudioMixing>',
      '<startAudioMixing> file:a.mp3  loopback:1  replace:0  cycle:-1 '],
    ['startAudioMixing', [], '<startAudioMixing>',
      '<startAudioMixing> file:undefined  loopback:0  replace:0  cycle:0 '],
    ['startAudioMixing', [null, {}, 'x', 2 ** 31], '<startAudioMixing>',
      '<startAudioMixing> file:null  loopback:1  replace:1  cycle:-2147483648 '],
    ['startPlaybackVantor', [12.5], 'StartPlaybackVantor', 'StartPlaybackVantor : name: 12.5'],
    ['startPlaybackVantor', [symbol], 'StartPlaybackVantor', 'StartPlaybackVantor : name: '],
    ['startPlaybackVantor', [throwing], 'StartPlaybackVantor', 'StartPlaybackVantor : name: '],
    ['DeviceInfo', ['{"mic name":"麦克风"}'], 'OnDeviceInfo', 'OnDeviceInfo:: {"mic name":"麦克风"}'],
    ['setChannelProfile', ['7'], 'setChannelProfile', 'setChannelProfile ,type: 7'],
    ['setClientRole', [], 'setClientRole', 'setClientRole ,type: 0'],
  ];
  for (const [method, args, prefix, line] of cases) {
    assert.strictEqual(tavrix[method](...args), undefined);
    assert.strictEqual(lastInfo(prefix), line, `${method}(${args.map((a) => { try { return String(a); } catch { return '?'; } }).join(', ')})`);
  }
});

test('every method returns undefined and throws nothing for odd arguments', () => {
  const odd = [undefined, null, Symbol('x'), { toString() { throw new Error('x'); } }, 5n, [], () => 1];
  for (const name of NAMES) {
    if (['InitModule', 'SendClose', 'StopRecord', 'Interface'].includes(name)) continue;
    for (const v of odd) assert.strictEqual(tavrix[name](v, v, v, v, v), undefined, name);
  }
});

test('a window argument is a Buffer of at least four bytes', () => {
  tavrix.setClassRoomWinHandler(Buffer.from([0x03, 0x00, 0x20, 0x01]));
  tavrix.setClassRoomWinHandler(Buffer.from([1, 2]));
  tavrix.setClassRoomWinHandler(0x1200003);
  tavrix.setClassRoomWinHandler();
  assert.strictEqual(lastInfo('<setClassRoomWinHandler>'), '<setClassRoomWinHandler>');
});

test('Interface refuses what is not a function', () => {
  tavrix.Interface(42);
  assert.ok(readLog(dir).some((r) => /callback is not a function/.test(r.info)));
});
