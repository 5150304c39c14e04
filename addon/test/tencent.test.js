'use strict';
// A lesson over the Tencent channel as the classroom client runs it, with the real module on
// the live-room SDK stand-in; a remote member comes from the stand-in's test control.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { addonPath, privateDataDir, collector, readLog } = require('./helpers');

const dir = privateDataDir();
delete process.env.DISPLAY; // video windows as records: nothing drawn
const tavrix = require(addonPath);
const ilive = require(process.env.TAVRIX_ILIVE_PROBE ||
  path.resolve(__dirname, '../../build/tests/ilive_probe.node'));

const all = collector();
tavrix.Interface(all);
tavrix.InitModule('{}');

const TENCENT_EVENTS = ['tencent room create', 'tencent join room succ', 'start push stream',
  'RemoteJoin', 'RemoteUseroff'];
const tencent = () => all.events.map((t) => JSON.parse(t))
  .filter((e) => TENCENT_EVENTS.includes(e.MsgType));
const until = (pred) => all.until(() => pred(tencent()));

test('a teacher enters, pushes, receives a member and leaves', async () => {
  tavrix.EnterRoom(JSON.stringify({
    channelType: 2, roomId: '4321', lessonId: '4321', userId: 123456789, roleType: 0,
    tencentSign: 'sig-secret',
  }));
  await until((e) => e.length >= 2);
  tavrix.pushTencentStream();
  await until((e) => e.length >= 3);
  ilive.addRemoteMember('223456789');
  await until((e) => e.length >= 4);
  tavrix.showRemoteVideoWin(10, 10, 160, 120, 223456789);
  const deadline = Date.now() + 10000;
  while (ilive.renderedFrames('223456789') < 2 && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.ok(ilive.renderedFrames('223456789') >= 2, 'the member\'s frames reach its window');
  tavrix.LeaveRoom();
  tavrix.SendClose(); // logs out; the SDK is released once the log-out is done
  const closedBy = Date.now() + 10000;
  while (!ilive.calls().includes('release') && Date.now() < closedBy) {
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.deepStrictEqual(tencent(), [
    { MsgType: 'tencent room create', roomId: '4321' },
    { MsgType: 'tencent join room succ' },
    { MsgType: 'start push stream' },
    { MsgType: 'RemoteJoin', uid: '223456789' },
  ]);
  const calls = ilive.calls();
  for (const call of ['login 123456789', 'createRoom 4321 LiveMaster', 'startPushStream',
    'quitRoom', 'closeCamera', 'logout', 'release']) {
    assert.ok(calls.includes(call), `${call} in ${calls.join(', ')}`);
  }
  // The signature never reaches the log.
  assert.ok(!JSON.stringify(readLog(dir)).includes('sig-secret'));
});
