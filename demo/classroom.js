'use strict';
// The demo classroom client: loads tavrix.node the way the classroom client does, prints every
// event it receives, walks through start-up and ends with SendClose.
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const addonPath = process.env.TAVRIX_ADDON || path.join(root, 'build/bin/tavrix.node');
const tavrix = require(addonPath);
const settings = process.env.TAVRIX_SETTINGS
  ? JSON.parse(fs.readFileSync(process.env.TAVRIX_SETTINGS, 'utf8')) : {};

// devcloud's control API, trusting the demo's test CA.
function getJson(url) {
  const https = require('node:https');
  const ca = JSON.parse(fs.readFileSync(process.env.TAVRIX_SETTINGS, 'utf8')).caBundle;
  return new Promise((resolve, reject) => {
    https.get(url, { ca: fs.readFileSync(ca) }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => { try { resolve(JSON.parse(body)); } catch (e) { reject(e); } });
    }).on('error', reject);
  });
}

const step = (text) => console.log(`\n== ${text}`);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  console.log(`tavrix loaded from ${addonPath}: ${Object.keys(tavrix).length} methods`);

  step('Interface: one callback for every event');
  tavrix.Interface((text) => console.log(`event: ${text.trimEnd()}`));

  // A dump left by an earlier crash: InitModule's dump finder uploads it to devcloud.
  const dmp = path.join(process.env.APPDATA || '', 'TavrixData/dmp');
  fs.mkdirSync(dmp, { recursive: true });
  fs.writeFileSync(path.join(dmp, 'T_DMP_20260101090000_2.2.3.dmp'), 'TAVRIX-DUMP 1\n');

  step('InitModule: the module identity points at devcloud');
  const identity = {
    mobile: '13800000001',
    password: 'demo-token',
    hosturl: settings.productionHostUrl || 'https://127.0.0.1',
    userName: 'Demo Pupil',
    deviceId: 'demo-device',
    userId: 1001,
  };
  tavrix.InitModule(JSON.stringify(identity));

  step('setClassRoomWinHandler: the classroom window (a 4-byte little-endian handle)');
  const win = Buffer.alloc(4);
  win.writeUInt32LE(0x01200003);
  tavrix.setClassRoomWinHandler(win);

  step('updateModuleInfo: a new user name');
  tavrix.updateModuleInfo(JSON.stringify({ ...identity, userName: 'Demo Pupil 2' }));

  step('EnterClass');
  tavrix.EnterClass();

  step('The device check: the watchdog starts Vantor, which connects over the local link');
  const log = path.join(process.env.APPDATA || '', 'TavrixData/log/Tavrix.log');
  const connected = () => fs.existsSync(log) &&
    fs.readFileSync(log, 'utf8').includes('DisplayCard');
  for (let i = 0; i < 100 && !connected(); ++i) await pause(100);
  console.log(connected() ? 'Vantor connected' : 'Vantor did not connect');
  tavrix.sendVantor();

  step('StartRecord and StopRecord: Vantor records the screen and the microphone');
  tavrix.StartRecord(JSON.stringify({ lessonId: 'demo-lesson' }));
  await pause(2000);
  tavrix.StopRecord();
  await pause(500);

  // Later steps (rooms, devices, screenshots) join here as they are built.

  step('LogOut');
  tavrix.LogOut();

  // Give the addon's threads time to report, upload and download.
  await pause(1500);

  step('SendClose');
  const start = Date.now();
  tavrix.SendClose();
  console.log(`SendClose returned after ${Date.now() - start} ms`);

  if (process.env.DEVCLOUD_BASE) {
    step('What devcloud received');
    for (const route of ['record', 'recordBatch', 'config', 'uploadLog']) {
      const received = await getJson(`${process.env.DEVCLOUD_BASE}/__control/received?route=${route}`);
      console.log(`${route}: ${received.length} request(s)`);
    }
    console.log(`dump still on disk: ${fs.readdirSync(dmp).length > 0}`);
  }

  if (fs.existsSync(log)) {
    step(`Tavrix.log (${log}), last records`);
    const lines = fs.readFileSync(log, 'utf8').split('\n').filter((l) => l.trim());
    for (const line of lines.slice(-12)) console.log(line.trim());
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
