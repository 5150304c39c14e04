'use strict';
// The addon's link server as the classroom client drives it, with a node peer in Vantor's place.
// A stand-in process named Vantor runs, so the watchdog starts nothing.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const { addonPath, privateDataDir, collector, standInVantor, frame, linkPeer: peer } = require('./helpers');

const dir = privateDataDir();
standInVantor(dir);

function freePort() {
  return new Promise((resolve) => {
    const srv = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}



test('messages to Vantor and the recording reply', async () => {
  const port = await freePort();
  const settingsFile = process.env.TAVRIX_SETTINGS;
  const settings = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
  settings.linkPort = port;
  fs.writeFileSync(settingsFile, JSON.stringify(settings));

  const tavrix = require(addonPath);
  const events = collector();
  tavrix.Interface(events);
  tavrix.InitModule(JSON.stringify({ mobile: '13800000000', userName: 'Pupil' }));
  tavrix.sendVantor();  // queued: waits for Vantor
  tavrix.UploadLog();   // at once: lost, no client yet

  const { sock, texts, closed, ready } = peer(port);
  await ready;
  await texts.until((t) => t.length >= 1);
  assert.strictEqual(texts.events[0],
    '{"MsgType":"vantor","clientVersion":"2.2.3","userId":"13800000000","userName":"Pupil"}\n');

  tavrix.StartRecord('{"lessonId":"abc"}');
  tavrix.LogOut();
  await texts.until((t) => t.length >= 3);
  assert.deepStrictEqual(texts.events.slice(1, 3),
    ['{"MsgType":"StartRecord","lessonId":"abc"}\n', '{"MsgType": "hide"}']);

  sock.write(frame('{"FilePath":"C:\\\\Data\\\\abc.mp4","MsgType":"StartRecord","code":0,"errMsg":""}\n'));
  await events.until((e) => e.some((t) => t.includes('start record')));
  const event = events.events.find((t) => t.includes('start record'));
  assert.strictEqual(event, '{"MsgType":"start record","code":0,"data":"C:/Data/abc.mp4","msg":""}');

  tavrix.SendClose();  // closes the connection
  await closed;
  assert.ok(!texts.events.some((t) => t.includes('UploadOssFile')));
});
