'use strict';
// Video windows on a real X display as the classroom client drives them: placed over its
// window, and a double click reaching JavaScript through the addon's event loop.
const test = require('node:test');
const assert = require('node:assert');
const { setTimeout: sleep } = require('node:timers/promises');
// The test module: the probe drives its test-control entry points.
const { testAddonPath: addonPath, probePath, privateDataDir, collector } = require('./helpers');

privateDataDir();
assert.ok(process.env.DISPLAY, 'needs an X display');
const tavrix = require(addonPath);
const probe = require(probePath);
assert.ok(probe.attach(addonPath));
const events = collector();
tavrix.Interface(events);
tavrix.InitModule('{}');

// Waits (bounded) until the X server shows what `ok` asks of the window.
async function serverShows(window, ok) {
  for (let i = 0; i < 1000; ++i) {
    const state = probe.windowState(window);
    if (ok(state)) return state;
    await sleep(10);
  }
  assert.fail(`window ${window}: ${JSON.stringify(probe.windowState(window))}`);
}

const handle = (id) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(id);
  return b;
};

test('showLocalVideo places an owned window over the classroom window', async () => {
  const classroom = probe.createWindow(50, 50, 1000, 700);
  assert.ok(classroom);
  tavrix.showLocalVideo(handle(classroom), 321, '{"x":300,"y":200,"w":160,"h":120}');
  const video = probe.videoWindow(321);
  assert.ok(video);
  const state = await serverShows(video, (s) => s.mapped === 1 && s.x === 300 && s.y === 200);
  assert.deepStrictEqual(state, { mapped: 1, x: 300, y: 200, width: 160, height: 120, transientFor: classroom });
  tavrix.ShowVideo('{"mute":0,"uid":321}');
  await serverShows(video, (s) => s.mapped === 0 && s.transientFor === 0);
  tavrix.moveVideoWin(10, 20, 64, 48, 321);
  await serverShows(video, (s) => s.mapped === 1 && s.x === 10 && s.width === 64);
});

test('a double click on a video window tells JavaScript whose it was', async () => {
  tavrix.showRemoteVideoWin(400, 300, 80, 60, 4242);
  const video = probe.videoWindow(4242);
  await serverShows(video, (s) => s.mapped === 1);
  probe.click(video, 5000);
  probe.click(video, 5120);
  const all = await events.until((e) => e.some((t) => JSON.parse(t).MsgType === 'WinDoubleClick'));
  const clicks = all.map((t) => JSON.parse(t)).filter((e) => e.MsgType === 'WinDoubleClick');
  assert.deepStrictEqual(clicks, [{ MsgType: 'WinDoubleClick', data: 4242 }]);
});
