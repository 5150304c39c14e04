'use strict';
// The link under a hostile or broken peer, with the real addon: a peer that floods the addon
// with frames, and a peer that never reads. The classroom client's event loop keeps running and
// the other peer keeps receiving. A stand-in process named Vantor runs, so the watchdog starts
// nothing.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { addonPath, privateDataDir, standInVantor, frame, linkPeer } = require('./helpers');

const dir = privateDataDir();
standInVantor(dir);

const port = JSON.parse(fs.readFileSync(process.env.TAVRIX_SETTINGS, 'utf8')).linkPort;

const peer = () => linkPeer(port);

const turn = () => new Promise((resolve) => setImmediate(resolve));

const tavrix = require(addonPath);
let handled = 0;
// Each event costs the callback 0.1 ms, as a real client's handler may: the flood arrives
// faster than JavaScript handles it.
// Events handled in the loop's current turn, and the most any turn handled.
let inTurn = 0;
let mostInATurn = 0;
tavrix.Interface((text) => {
  const event = JSON.parse(text);
  if (event.MsgType === 'start record') {
    handled += 1;
    inTurn += 1;
    mostInATurn = Math.max(mostInATurn, inTurn);
  }
  const end = process.hrtime.bigint() + 100000n;
  while (process.hrtime.bigint() < end);
});
tavrix.InitModule(JSON.stringify({ mobile: '13800000000', userName: 'Pupil' }));

test('a flood of frames neither starves the event loop nor grows without bound', async () => {
  const flooder = peer();
  await flooder.ready;
  const reply = frame('{"FilePath":"C:\\\\Data\\\\a.mp4","MsgType":"StartRecord","code":0,"errMsg":""}\n');
  const count = 250000;
  const flood = Buffer.alloc(reply.length * count);
  for (let i = 0; i < count; i += 1) reply.copy(flood, i * reply.length);

  const rssBefore = process.memoryUsage().rss;
  // The loop is starved when one turn handles the whole flood. Counted in turns, not in
  // milliseconds, so a loaded machine that slows every turn does not count as starving.
  let turning = true;
  let turns = 0;
  const nextTurn = () => {
    inTurn = 0;
    turns += 1;
    if (turning) setImmediate(nextTurn);
  };
  setImmediate(nextTurn);
  await new Promise((resolve) => flooder.sock.write(flood, resolve));
  // Until the events stop coming (or a bound).
  let seen = -1;
  for (let i = 0; i < 100 && seen !== handled; i += 1) {
    seen = handled;
    await new Promise((resolve) => setTimeout(resolve, 300));
  }
  turning = false;
  const grown = process.memoryUsage().rss - rssBefore;
  flooder.sock.destroy();

  assert.ok(handled > 0, 'no reply reached JavaScript');
  assert.ok(handled <= count);
  // The bridge hands JavaScript at most 1,000 events a turn; a wake and a timer may both pump in
  // one turn.
  assert.ok(mostInATurn <= 2000, `one turn of the event loop handled ${mostInATurn} events`);
  assert.ok(turns > handled / 2000, `${handled} events in ${turns} turns`);
  assert.ok(grown < 400 * 1024 * 1024, `the process grew by ${grown} bytes`);
});

test('a peer that never reads holds back neither JavaScript nor the other peer', async () => {
  const stalled = peer();
  const good = peer();
  await Promise.all([stalled.ready, good.ready]);
  stalled.sock.pause();  // reads nothing from now on
  await new Promise((resolve) => setTimeout(resolve, 100));

  // 4 KB a message, 4000 of them: far more than the socket buffers of the stalled peer hold.
  const lessonId = 'x'.repeat(4000);
  for (let i = 0; i < 4000; i += 1) {
    tavrix.StartRecord(JSON.stringify({ lessonId }));
    if (i % 50 === 49) await turn();  // the good peer reads in between
  }
  tavrix.LogOut();  // queued: must still reach the good peer
  await good.texts.until((t) => t.includes('{"MsgType": "hide"}'), 20000);
  assert.ok(good.texts.events.filter((t) => t.includes('StartRecord')).length > 0);
  stalled.sock.destroy();
  good.sock.destroy();
});

test.after(() => tavrix.SendClose());
