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

const step = (text) => console.log(`\n== ${text}`);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  console.log(`tavrix loaded from ${addonPath}: ${Object.keys(tavrix).length} methods`);

  step('Interface: one callback for every event');
  tavrix.Interface((text) => console.log(`event: ${text.trimEnd()}`));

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

  // Later steps (rooms, devices, the device test, screenshots) join here as they are built.

  step('LogOut');
  tavrix.LogOut();

  // Give events posted by the addon's threads time to arrive.
  await pause(500);

  step('SendClose');
  const start = Date.now();
  tavrix.SendClose();
  console.log(`SendClose returned after ${Date.now() - start} ms`);

  const log = path.join(process.env.APPDATA || '', 'TavrixData/log/Tavrix.log');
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
