'use strict';
// The addon's link server as the classroom client drives it, with a node peer in Vantor's place.
// A stand-in process named Vantor runs, so the watchdog starts nothing.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const { addonPath, privateDataDir, collector, standInVantor, frame } = require('./helpers');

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


// A link client: connects, collects the texts of the frames it receives.
function peer(port) {
  const sock = net.connect(port, '127.0.0.1');
  const texts = collector();
  let buf = Buffer.alloc(0);
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    while (buf.length >= 4 && buf.length >= 4 + buf.readUInt32BE(0)) {
      const n = buf.readUInt32BE(0);
      texts(buf.subarray(4, 4 + n).toString());
      buf = buf.subarray(4 + n);
    }
  });
  sock.on('error', () => {});
  const closed = new Promise((resolve) => sock.on('close', resolve));
  const ready = new Promise((resolve) => sock.on('connect', resolve));
  return { sock, texts, closed, ready };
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
