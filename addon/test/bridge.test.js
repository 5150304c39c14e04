'use strict';
const test = require('node:test');
const assert = require('node:assert');
// The test module: the probe drives its test-control entry points.
const { testAddonPath: addonPath, probePath, privateDataDir, collector } = require('./helpers');

privateDataDir();
const tavrix = require(addonPath);
const probe = require(probePath);
assert.ok(probe.attach(addonPath));

const first = collector();
const events = collector();
tavrix.Interface(first);
tavrix.InitModule('{}');
tavrix.Interface(events);

test('only the latest callback gets events', async () => {
  probe.startPosters(1, 3);
  probe.joinPosters();
  await events.until((e) => e.length >= 3);
  assert.strictEqual(first.events.length, 0);
});

test('10,000 posts from 4 threads arrive in posting order', async () => {
  events.events.length = 0;
  probe.startPosters(4, 2500);
  const all = await events.until((e) => e.length >= 10000);
  probe.joinPosters();
  const next = [0, 0, 0, 0];
  for (const text of all) {
    const e = JSON.parse(text);
    assert.strictEqual(e.MsgType, 'probe');
    assert.strictEqual(e.n, next[e.t], `thread ${e.t}`);
    next[e.t]++;
  }
  assert.deepStrictEqual(next, [2500, 2500, 2500, 2500]);
});

test('an exception thrown by the callback is cleared and later events still arrive', async () => {
  let calls = 0;
  const after = collector();
  tavrix.Interface((text) => {
    calls++;
    if (calls === 1) throw new Error('boom');
    after(text);
  });
  probe.startPosters(1, 2);
  probe.joinPosters();
  await after.until((e) => e.length >= 1);
  assert.strictEqual(calls, 2);
  tavrix.Interface(events);
});

test('a send from another thread is delivered while that thread waits', async () => {
  events.events.length = 0;
  probe.sendFromThread('{"MsgType":"sent","text":"中文"}');
  await events.until((e) => e.includes('{"MsgType":"sent","text":"中文"}'));
  probe.joinPosters();
});

test('timers fire on the JavaScript thread and stop when killed', async () => {
  events.events.length = 0;
  probe.observeTimers(1);
  const ticks = () => events.events.filter((t) => t === '{"MsgType":"timer","id":2}').length;
  assert.strictEqual(probe.setTimer(2, 15), 1);
  await events.until(() => ticks() >= 3);
  assert.strictEqual(probe.setTimer(2, 0), 1);
  await new Promise((r) => setTimeout(r, 20));
  const stopped = ticks();
  await new Promise((r) => setTimeout(r, 80));
  assert.strictEqual(ticks(), stopped);
  probe.observeTimers(0);
});

test('writing-pad codes 1-4 become events; 255 and others do not', async () => {
  events.events.length = 0;
  for (const code of [1, 2, 255, 3, 7, 4]) assert.strictEqual(probe.postWritingPad(code), 1);
  probe.startPosters(1, 1);  // a marker after the pad messages
  probe.joinPosters();
  const got = await events.until((e) => e.some((t) => t.includes('"probe"')));
  assert.deepStrictEqual(got.filter((t) => t.includes('writingPad')), [
    '{"MsgType": "writingPad","type":"pointAndErase"}',
    '{"MsgType": "writingPad","type":"regionErase"}',
    '{"MsgType": "writingPad","type":"pageUp"}',
    '{"MsgType": "writingPad","type":"pageDown"}',
  ]);
});

test('a key point with empty parameter and value 0 carries only its name', async () => {
  events.events.length = 0;
  probe.observeKeyPoints();
  probe.postKeyPoint('switch_device', '', 0);
  probe.postKeyPoint('join_room', 'p', 250);
  const got = await events.until((e) => e.length >= 2);
  assert.deepStrictEqual(got.map((t) => JSON.parse(t).text), [
    '{"eid":"switch_device"}\n', '{"eid":"join_room","ep":"p","ev":250}\n',
  ]);
});

test('SendClose without any room finishes promptly', () => {
  const start = process.hrtime.bigint();
  tavrix.SendClose();
  assert.ok(Number(process.hrtime.bigint() - start) / 1e6 < 3000);
});
