'use strict';
// The addon's peripherals as the classroom client drives them, on a private X display: a JPEG
// screenshot of a real window, the full-screen lock and its undoing (ToggleScreen "0", SendClose,
// a crash), pen and pad events, and the system information with the display cards from the link.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const {
  testAddonPath: addonPath, probePath, privateDataDir, collector, until,
} = require('./helpers');

const dir = privateDataDir();
assert.ok(process.env.DISPLAY, 'needs an X display');
// A process named Vantor runs, so the watchdog starts nothing; the test is the link's peer.
const standIn = path.join(dir, 'Vantor');
fs.copyFileSync('/bin/sleep', standIn);
fs.chmodSync(standIn, 0o755);
const vantor = spawn(standIn, ['120'], { stdio: 'ignore' });
test.after(() => vantor.kill('SIGKILL'));

const settings = JSON.parse(fs.readFileSync(process.env.TAVRIX_SETTINGS, 'utf8'));
settings.qvTabletOpenId = '6F9619FF-8B86-D011-B42D-00C04FC964FF';
settings.qvTabletCloseId = '7E8A2B10-1C2D-4E5F-8A9B-0C1D2E3F4A5B';
fs.writeFileSync(process.env.TAVRIX_SETTINGS, JSON.stringify(settings));

const tavrix = require(addonPath);
const probe = require(probePath);
assert.ok(probe.attach(addonPath));
const events = collector();
tavrix.Interface(events);
tavrix.InitModule(JSON.stringify({ mobile: '13912345678' }));

const policy = path.join(dir, 'TavrixData/registry/HKCU/Software/Microsoft/Windows/' +
  'CurrentVersion/Policies/System/DisableTaskMgr');
const Mod1 = 8;
const Control = 4;
const handle = (id) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(id);
  return b;
};
const parsed = () => events.events.map((t) => {
  try { return JSON.parse(t); } catch { return { text: t }; }
});

// The JPEG's pixels, decoded by ffmpeg into RGB bytes.
function decode(file) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    { maxBuffer: 64 << 20 });
  assert.strictEqual(r.status, 0, String(r.stderr));
  return r.stdout;
}

test('a screenshot of a real window arrives as a JPEG with its colours', async () => {
  const window = probe.createWindow(20, 30, 64, 48, 0x3366cc);
  assert.ok(window);
  // Mapped, and its background painted by the server.
  await until(() => probe.windowState(window).mapped === 1 && probe.windowColours(window) === 1,
    'the window shown');
  tavrix.setClassRoomWinHandler(handle(window));
  const base = path.join(dir, 'shot');
  tavrix.ScreenShot(base);
  const file = `${base}.jpg`;
  const bytes = fs.readFileSync(file);
  assert.deepStrictEqual([...bytes.subarray(0, 3)], [0xff, 0xd8, 0xff]);  // a JPEG
  const rgb = decode(file);
  assert.strictEqual(rgb.length, 64 * 48 * 3);
  for (const i of [0, 64 * 24 + 32, 64 * 48 - 1]) {
    const [r, g, b] = rgb.subarray(i * 3, i * 3 + 3);
    assert.ok(Math.abs(r - 0x33) < 16 && Math.abs(g - 0x66) < 16 && Math.abs(b - 0xcc) < 16,
      `pixel ${i}: ${r},${g},${b}`);
  }
});

test('the full-screen lock is on and undone by ToggleScreen "0"', () => {
  tavrix.ToggleScreen('1');
  assert.strictEqual(fs.readFileSync(policy, 'utf8'), 'dword:1\n');
  assert.strictEqual(probe.canGrab('Tab', Mod1), false);
  assert.strictEqual(probe.canGrab('Escape', Control), false);
  assert.strictEqual(probe.canGrab('Super_L', 0), false);
  assert.strictEqual(probe.canGrab('Tab', 0), true);
  tavrix.ToggleScreen('0');
  assert.ok(!fs.existsSync(policy));
  assert.strictEqual(probe.canGrab('Tab', Mod1), true);
});

test('pen events and pad buttons reach JavaScript', async () => {
  await events.until((e) => e.some((t) => t.includes('RobotPen connect')));
  const record = (bytes) => {
    const b = Buffer.alloc(56);
    bytes.forEach((v, i) => { b[i] = v; });
    return b;
  };
  // Type 24: status 17, X 21100, Y 13500, pressure 300.
  probe.penEvent(record([24, 0, 17, 21100 & 255, 21100 >> 8, 13500 & 255, 13500 >> 8, 300 & 255, 300 >> 8]));
  probe.penEvent(record([70, 0, 2]));
  probe.penEvent(record([21, 1]));
  await events.until((e) => e.some((t) => t.includes('disConnect')));
  // Plugged in again: initialised and connected anew, without a message box.
  const connects = () => events.events.filter((t) => t.includes('RobotPen connect')).length;
  const before = connects();
  probe.penEvent(record([21, 0]));
  await events.until(() => connects() > before);
  const texts = events.events;
  assert.ok(texts.includes('{"MsgType": "RobotPen Pos","SendType":"ws","nStatus":17,"nPress":300,' +
    '"nX":1.0000,"nY":1.0000}'), texts.join('\n'));
  assert.ok(texts.includes('{"MsgType": "RobotPen Mode","SendType":"ws","mode_type":2}'));
  tavrix.SetRobotDeviceMode('{"mode_type":3}');
  assert.strictEqual(probe.penMode(), 3);
  tavrix.SetRobotDeviceMode('{"mode_type":-1}');
  tavrix.SetRobotDeviceMode('not json');
  assert.strictEqual(probe.penMode(), 3);

  assert.ok(probe.padButton(3));
  await events.until((e) => e.includes('{"MsgType": "writingPad","type":"pageUp"}'));
  const opens = probe.padCalls('Open');
  assert.ok(probe.padButton(255));  // opens the pad again on a new thread
  await until(() => probe.padCalls('Open') === opens + 1, 'the pad opened again', 5000);
});

function frame(text) {
  const body = Buffer.from(text);
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length);
  return Buffer.concat([head, body]);
}

test('system information carries this machine and the display cards from the link', async () => {
  tavrix.GetSystemInfo();
  await events.until((e) => parsed().some((v) => v.MsgType === 'CurrentSystemData'));
  const first = parsed().find((v) => v.MsgType === 'CurrentSystemData');
  assert.strictEqual(first.DisplayCard, null);
  assert.ok(!('cbStr' in first));
  const model = (fs.readFileSync('/proc/cpuinfo', 'utf8').match(/^model name\s*:\s*(.*)$/m) || [])[1];
  if (model) assert.strictEqual(first.cpuName, model.trim());
  assert.ok(Math.abs(first.MemoryTotalPhys - Math.floor(os.totalmem() / 1048576)) <= 1);
  assert.ok(first.MemoryAvailPhys > 0 && first.MemoryAvailPhys <= first.MemoryTotalPhys);
  assert.ok(first.cpuUsage >= -1 && first.cpuUsage <= 100);
  assert.match(first.computerSystemInfo, /\((64|32)\)$/);

  // Vantor's "DisplayCard" over the link.
  const sock = net.connect(settings.linkPort, '127.0.0.1');
  sock.on('error', () => {});
  sock.on('data', () => {});
  await new Promise((resolve) => sock.on('connect', resolve));
  sock.write(frame('{"MsgType":"DisplayCard","Data":["Card One","Card Two"]}\n'));
  let answer;
  for (let i = 0; i < 200 && !answer; ++i) {
    tavrix.getSystemInfoV2('abc');
    await events.until((e) => parsed().filter((v) => v.cbStr === 'abc').length > i);
    answer = parsed().filter((v) => v.cbStr === 'abc').find((v) => v.DisplayCard);
    if (!answer) await sleep(20);
  }
  assert.deepStrictEqual(answer.DisplayCard, ['Card One', 'Card Two']);
  sock.destroy();
});

test('SendClose undoes the lock and closes the pad', async () => {
  tavrix.ToggleScreen('1');
  assert.ok(fs.existsSync(policy));
  assert.strictEqual(probe.padCalls('Close'), 0);
  tavrix.SendClose();
  assert.strictEqual(probe.padCalls('Close'), 1);  // the pad's last open succeeded
  assert.ok(!fs.existsSync(policy));
  assert.strictEqual(probe.canGrab('Tab', Mod1), true);
  // The worker is gone: no more answers.
  const count = parsed().filter((v) => v.MsgType === 'CurrentSystemData').length;
  tavrix.GetSystemInfo();
  await sleep(200);
  assert.strictEqual(parsed().filter((v) => v.MsgType === 'CurrentSystemData').length, count);
});

test('a crash undoes the lock', async () => {
  const crashDir = path.join(dir, 'crash');
  fs.mkdirSync(crashDir);
  const script = `
    const t = require(${JSON.stringify(addonPath)});
    t.Interface(() => {});
    t.InitModule('{}');
    t.ToggleScreen('1');
    process.stdout.write('locked\\n');
    setTimeout(() => process.kill(process.pid, 'SIGSEGV'), 50);
    setInterval(() => {}, 1000);`;
  const child = spawn(process.execPath, ['-e', script], {
    env: { ...process.env, APPDATA: crashDir }, stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const [code, signal] = await new Promise((resolve) => child.on('exit', (c, s) => resolve([c, s])));
  assert.ok(out.includes('locked'));
  assert.ok(signal === 'SIGSEGV' || code !== 0, `${code} ${signal}`);
  const crashPolicy = policy.replace(dir, crashDir);
  assert.ok(fs.existsSync(path.dirname(crashPolicy)));  // it had been set
  assert.ok(!fs.existsSync(crashPolicy));
  assert.strictEqual(probe.canGrab('Tab', Mod1), true);
});
