'use strict';
// One node process of the hostile-argument table: loads the module named by argv[2], calls its
// share (argv[3] of argv[4]) of every method × argument position × hostile value, and prints
// "JS-ALIVE <calls>" when JavaScript still runs afterwards. The loop then runs dry.
const addonPath = process.argv[2];
const share = Number(process.argv[3]);
const shares = Number(process.argv[4]);

const MB = 1 << 20;
const deepArray = [];
{
  let inner = deepArray;
  for (let i = 0; i < 20000; ++i) inner = inner[0] = [];
}
const cyclic = [];
cyclic.push(cyclic);

// Values that JavaScript can hand a method, each meant to break one step of reading or parsing.
const hostile = {
  // Nesting past the parser's limit, closed or cut short.
  'open arrays': '['.repeat(1100),
  'open objects': '{"a":'.repeat(1100),
  'closed arrays 5000 deep': '['.repeat(5000) + ']'.repeat(5000),
  'mode in deep arrays': '['.repeat(2000) + '{"mode_type":1}' + ']'.repeat(2000),
  'deep value of a member': `{"mode_type":1,"mobile":${'['.repeat(1500)}`,
  // Cut short.
  'object cut short': '{"mobile":"1380',
  'record cut short': '{"mode_type":',
  'string cut short': '"abc',
  // 1 MB texts.
  '1 MB JSON string': `"${'a'.repeat(MB)}"`,
  '1 MB of long members': JSON.stringify({ mobile: '1'.repeat(MB / 4), lessonId: 'l'.repeat(MB / 4),
    cbStr: 'c'.repeat(MB / 4), value: 'v'.repeat(MB / 4), mode_type: 1 }),
  'a number of 64 K digits': '9'.repeat(1 << 16),
  // NUL, lone surrogates, escapes.
  'NUL inside': 'a\u0000b',
  'room id with NUL': '12\u00004',
  'JSON with NUL escape': '{"mobile":"1\\u00002","lessonId":"a\\u0000b"}',
  'lone high surrogate': '\ud800',
  'lone low surrogate in JSON': '{"lessonId":"\udc00","value":"\ud800x"}',
  'escaped lone surrogate': '{"lessonId":"\\ud800","mobile":"\\udfff"}',
  // Numbers out of range, as JSON and as values.
  'JSON numbers past every range': '{"mode_type":1e400,"uid":18446744073709551616,"mute":-1e999,' +
    '"value":-9223372036854775809,"x":1e308,"y":-2147483649,"cy":4294967296}',
  'JSON numbers of the wrong kind': '{"mode_type":1.5,"uid":-1,"mute":"1","value":true,' +
    '"x":"10","cx":null,"cy":[]}',
  'room id past 32 bits': '4294967296',
  NaN: NaN,
  Infinity: Infinity,
  '-Infinity': -Infinity,
  '-0': -0,
  '1e308': 1e308,
  '2^53+1': 2 ** 53 + 1,
  '2^32': 2 ** 32,
  '-1': -1,
  // Values whose conversion throws or cannot happen.
  Symbol: Symbol('hostile'),
  BigInt: 2n ** 64n,
  'throwing toString': { toString() { throw new Error('toString'); } },
  'throwing valueOf': { valueOf() { throw new Error('valueOf'); }, toString() { return '1'; } },
  'throwing toPrimitive': { [Symbol.toPrimitive]() { throw new Error('toPrimitive'); } },
  'proxy that throws': new Proxy({}, { get() { throw new Error('proxy'); } }),
  'object without prototype': Object.create(null),
  'arrays 20000 deep': deepArray,
  'cyclic array': cyclic,
  // Buffers and their look-alikes.
  'empty Buffer': Buffer.alloc(0),
  '3-byte Buffer': Buffer.from([1, 2, 3]),
  'invalid UTF-8 Buffer': Buffer.from([0xff, 0xfe, 0xc0, 0x80, 0xed, 0xa0, 0x80]),
  '1 MB Buffer': Buffer.alloc(MB, 0x41),  // also a 1 MB text where a text is read
  'Uint8Array': new Uint8Array([1, 0, 0, 0]),
  'ArrayBuffer': new ArrayBuffer(4),
  // Wrong types.
  undefined,
  null: null,
  true: true,
  'empty object': {},
  'empty array': [],
  'throwing function': () => { throw new Error('called'); },
};

// The methods and their argument kinds (s text, n/u/i number, b boolean, w window Buffer,
// f function); the other positions of a call get an ordinary value of their kind.
const methods = {
  InitModule: 's', Interface: 'f', updateModuleInfo: 's', ToggleScreen: 's', GetSystemInfo: '',
  getSystemInfoV2: 's', sendVantor: '', UploadLog: '', StartRecord: 's', StopRecord: '',
  ScreenShot: 's', setClassRoomWinHandler: 'w', EnterClass: '', EnterRoom: 's', LeaveRoom: '',
  LogOut: '', SendClose: '', onUserLeaveRoom: 's', MuteVoice: 's', MuteVideo: 's',
  ShowVideo: 's', moveVideoWin: 'nnnnu', showRemoteVideoWin: 'nnnnu', showLocalVideo: 'wns',
  FaceValue: 's', SetRobotDeviceMode: 's', OnUpdateDevice: 's', OnUpdateSpeaker: '',
  OnUpdateMic: '', SwitchDevice: 'ns', initInstance: '', setChannelProfile: 'n',
  setClientRole: 'n', joinRoom: 'su', startAudioMixing: 'sbbi', stopAudioMixing: '',
  pauseAudioMixing: '', resumeAudioMixing: '', DeviceInfo: 's', getDeviceInfo: '',
  getDeviceInfoV2: 's', startRecordingVantor: 'n', stopRecordingVantor: '',
  startCaptureVantor: 'wns', stopCaptureVantor: 'n', startPlaybackVantor: 's',
  stopPlaybackVantor: '', enableLastmileTest: '', disableLastmileTest: '',
  OnTencentRoomCreate: 's', pushTencentStream: '',
};
const ordinary = { s: '{}', n: 0, u: 0, i: 0, b: false, w: Buffer.alloc(4), f: () => {} };

const tavrix = require(addonPath);
const events = [];
const callback = (text) => { events.push(text); };
tavrix.Interface(callback);
tavrix.InitModule('{"mobile":"13800000000","hosturl":"https://chat-test.example.test"}');

// Every call: [method, position, value name]. SendClose goes last, after the others' events.
const calls = [];
for (const [name, kinds] of Object.entries(methods)) {
  if (name === 'SendClose') continue;
  // A method without arguments is called once, with a hostile value it does not read.
  if (kinds === '') {
    calls.push([name, 0, 'open arrays']);
    continue;
  }
  for (let position = 0; position < kinds.length; ++position) {
    for (const valueName of Object.keys(hostile)) calls.push([name, position, valueName]);
  }
}
const mine = calls.filter((_, i) => i % shares === share);
for (const [name, position, valueName] of mine) {
  const kinds = methods[name] || 's';
  const args = [...kinds].map((k) => ordinary[k]);
  args[position] = hostile[valueName];
  try {
    const result = tavrix[name](...args);
    if (result !== undefined) throw new Error(`${name} returned ${String(result)}`);
  } catch (e) {
    console.log(`THREW ${name}[${position}] ${valueName}: ${e && e.message}`);
  }
  // The callback may have been replaced by a hostile one: ours comes back.
  if (name === 'Interface') tavrix.Interface(callback);
}

// JavaScript runs on: timers fire, the bridge window delivers what the calls queued, and the
// addon shuts down in order.
setTimeout(() => {
  tavrix.SendClose();
  setTimeout(() => console.log(`JS-ALIVE ${mine.length}`), 50);
}, 100);
