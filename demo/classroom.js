'use strict';
// The demo classroom client: loads tavrix.node the way the classroom client does and plays a
// whole lesson: the device check in Vantor, a room with a second participant (a node process of
// its own), a screenshot and a screen recording, leaving and SendClose. What happens goes to the
// timeline (timeline.js); pictures, the recording and its own files go to DEMO_OUT.
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, spawnSync } = require('node:child_process');
const { note } = require('./timeline');
const L = require('./lesson');

const part = 'classroom';
const channelName = process.env.DEMO_CHANNEL || 'own';
const channel = L.channels[channelName];
if (!channel) throw new Error(`unknown channel ${channelName}`);
const out = process.env.DEMO_OUT || fs.mkdtempSync('/tmp/tavrix-demo-out-');
const appdata = process.env.APPDATA || '';
const say = (step, text, extra) => note(part, step, text, extra);

// Who is who: the classroom client teaches, the participant learns. Both uids are the addon's
// nine-digit form; the Tencent channel wants a numeric room.
const ROOM = channelName === 'tencent' ? '7301' : 'demo-lesson';
const TEACHER = 200000101;
const STUDENT = 200000102;
const hostUrl = JSON.parse(fs.readFileSync(process.env.TAVRIX_SETTINGS, 'utf8')).productionHostUrl;

const seen = (log, pattern) => log.some((r) => pattern.test(String(r.info || '')));

// The second participant, driven over its stdin and stdout.
function startParticipant() {
  // Its own data folder and link port: two classroom clients on one machine.
  const dir = process.env.DEMO_PARTICIPANT_APPDATA || fs.mkdtempSync('/tmp/tavrix-demo-participant-');
  fs.mkdirSync(dir, { recursive: true });
  const settings = JSON.parse(fs.readFileSync(process.env.TAVRIX_SETTINGS, 'utf8'));
  settings.linkPort = Number(process.env.DEMO_PARTICIPANT_LINK_PORT || 0) || settings.linkPort + 1;
  const settingsFile = path.join(path.dirname(dir), 'participant-settings.json');
  fs.writeFileSync(settingsFile, JSON.stringify(settings, null, 2));
  const child = spawn(process.env.DEMO_NODE || 'node', [path.join(__dirname, 'participant.js')], {
    env: { ...process.env, APPDATA: dir, TAVRIX_SETTINGS: settingsFile, DEMO_HOST_URL: hostUrl },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const states = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    try { states.push(JSON.parse(line)); } catch { /* not ours */ }
  });
  let gone = null;
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    gone = { code, signal };
    resolve(gone);
  }));
  return {
    child,
    dir,
    exited,
    send: (cmd) => child.stdin.write(`${JSON.stringify(cmd)}\n`),
    state: async (name, ms) => {
      await L.until(() => gone || states.some((s) => s.state === name || s.state === 'failed'), ms);
      const failed = states.find((s) => s.state === 'failed');
      if (failed) throw new Error(`participant: ${failed.error}`);
      if (gone && !states.some((s) => s.state === name)) {
        throw new Error(`participant: its process ended (${gone.signal || `status ${gone.code}`}) ` +
          `before "${name}"`);
      }
      if (!states.some((s) => s.state === name)) throw new Error(`participant: no "${name}"`);
    },
    end: async () => {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
  };
}

// Vantor's window as the X server shows it.
const vantorWindow = () => L.listWindows().find((w) => w.cls === 'Vantor' && w.width > 100);

// A click on Vantor's window, at a place given in its own coordinates, as real input.
function click(window, x, y) {
  const r = spawnSync('xdotool', ['mousemove', '--window', String(window.id), String(x), String(y),
    'click', '1'], { timeout: 10000 });
  return r.status === 0;
}

// Vantor's camera and microphone pages by their tabs: the camera list and the microphone's level
// (the sound server's test tone); then back to the system page, which ends the microphone test.
async function visitPages(window) {
  const pages = [
    { x: 333, file: 'vantor-2.png', what: 'camera page' },
    { x: 745, file: 'vantor-3.png', what: 'microphone page, its level meter on the test tone' },
  ];
  for (const page of pages) {
    if (!click(window, page.x, 95)) {
      say('vantor-no-click', 'no clicks on Vantor\'s window (xdotool is missing)');
      return;
    }
    await L.pause(1500); // the page shows, the microphone test reads a few levels
    if (L.grabWindow(window.id, path.join(out, page.file))) {
      say('vantor-shot', `Vantor's ${page.what} saved as ${page.file}`);
    }
  }
  click(window, 125, 95);
}

async function deviceCheck(tavrix) {
  const connected = await L.until(() => seen(L.readLog(appdata), /"MsgType":"DisplayCard"/), 30000);
  if (!connected) throw new Error('Vantor did not connect over the local link');
  say('vantor-connected', 'Vantor, started by the watchdog, connected over the local link');

  tavrix.EnterClass();
  tavrix.sendVantor();
  say('vantor-shown', 'sendVantor: Vantor shows its device check');
  // The system page's checks (network, processor, memory) start on their own; the picture
  // shows their results once Vantor has logged the last of them, the address look-up.
  const vantorLog = path.join(appdata, 'TavrixData/log/QvDevice.log');
  const shown = await L.until(() => vantorWindow(), 10000);
  await L.until(() => fs.existsSync(vantorLog) && fs.readFileSync(vantorLog, 'utf8').includes('/client/ip'),
    10000);
  await L.pause(700); // drawn
  const w = vantorWindow();
  if (shown && w && L.grabWindow(w.id, path.join(out, 'vantor-1.png'))) {
    say('vantor-shot', `Vantor's system page (${w.width}x${w.height}) saved as vantor-1.png`);
    await visitPages(w);
  } else {
    say('vantor-no-window', 'Vantor\'s window did not appear on the display');
  }

  // The server list comes once per start of Vantor, from the server-selection service, through
  // the network-performance library of the program folder.
  const netPerf = fs.existsSync(path.join(path.dirname(L.addonPath), 'libqvlibNetPerf.so'));
  const listed = netPerf &&
    await L.until(() => seen(L.readLog(appdata), /"MsgType":"GrsServerList"/), 15000);
  if (!netPerf) {
    say('server-list-missing', 'no network-performance library in the program folder: Vantor sends ' +
      'no media-server list');
  } else if (listed) {
    const record = L.readLog(appdata).find((r) => /"MsgType":"GrsServerList"/.test(String(r.info)));
    const m = /(\{.*"MsgType":"GrsServerList".*\})/.exec(record.info);
    let count = '?';
    try { count = JSON.parse(m[1]).nodePerf.length; } catch { /* shown as ? */ }
    say('server-list', `Vantor sent the media-server list (${count} server(s), with delays)`);
  } else {
    say('server-list-missing', 'no media-server list from Vantor within 15 s');
  }
}

function screenshot(tavrix) {
  tavrix.ScreenShot(path.join(out, 'screenshot'));
  if (fs.existsSync(path.join(out, 'screenshot.jpg'))) {
    say('screenshot', 'ScreenShot: the classroom window saved as screenshot.jpg');
  }
}

// The recording of the screen, through Vantor and its recorder plug-in; the screenshot is taken
// while it records, when Vantor has put its window away.
// How many recordings the recorder's log says have stopped.
function stops(recordLog) {
  try {
    return (fs.readFileSync(recordLog, 'utf8').match(/\]: StopRecord end \n/g) || []).length;
  } catch {
    return 0;
  }
}

async function recordAndShoot(tavrix, events) {
  const shown = vantorWindow();
  tavrix.StartRecord(JSON.stringify({ lessonId: ROOM }));
  const started = await events.wait(L.is('start record'), 20000);
  if (!started || started.code !== 0) {
    say('record-failed', `no recording: ${started ? started.msg : 'no "start record" event'}`);
    screenshot(tavrix);
    return;
  }
  say('record-started', `tavrix event "start record": Vantor records the screen into ${path.basename(started.data)}`);
  if (shown && await L.until(() => !L.isViewable(shown.id), 5000)) {
    say('vantor-hidden', 'Vantor hid its window while it records');
  }
  screenshot(tavrix);
  await L.pause(3000);
  const recordLog = path.join(appdata, 'TavrixData/log/Record.log');
  const stopsBefore = stops(recordLog);
  tavrix.StopRecord();
  // The file plays while it is written; it is complete once the recorder has stopped and FFmpeg
  // reads both streams.
  const complete = () => {
    if (stops(recordLog) <= stopsBefore) return false;
    const r = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type', '-of', 'csv=p=0',
      started.data], { encoding: 'utf8' });
    return r.status === 0 && r.stdout.includes('video') && r.stdout.includes('audio');
  };
  if (await L.until(complete, 15000)) {
    fs.copyFileSync(started.data, path.join(out, 'recording.mp4'));
    say('record-stopped', 'StopRecord: the recording is complete, saved as recording.mp4');
  } else {
    say('record-failed', 'StopRecord: the recording did not complete');
  }
}

// The step under way, named in a failure.
let doing = 'starting the classroom client';

async function main() {
  const side = L.Side.start({ part, appdata, channelName, layout: L.LAYOUTS.teacher, say,
    identity: { mobile: '13800000001', password: 'demo-token', hosturl: hostUrl,
      userName: 'Demo Teacher', deviceId: 'demo-device', userId: 1001 } });
  const { tavrix, events } = side;
  say('addon-loaded', `the classroom client (pid ${process.pid}) loaded tavrix ` +
    `(${Object.keys(tavrix).length} methods) and called InitModule`);
  side.createClassroomWindow();

  doing = 'the device check in Vantor';
  await deviceCheck(tavrix);

  side.channel.prepare();
  doing = 'starting the second participant';
  const participant = startParticipant();
  try {
    await participant.state('ready', 20000);
    doing = 'entering the room';
    await side.enter({ room: ROOM, uid: TEACHER, role: 0 });

    // The participant enters the same room; the Tencent room's id reaches it the way the
    // classroom server would hand it on.
    const created = events.find(L.is('tencent room create'));
    doing = 'the participant entering the room';
    participant.send({ cmd: 'enter', room: ROOM, uid: STUDENT, peer: TEACHER,
      tencentRoom: created ? created.roomId : undefined });
    await participant.state('joined', 60000);
    if (side.channel.bothInRoom) side.channel.bothInRoom(say);
    doing = 'seeing and hearing each other';
    participant.send({ cmd: 'meet' });
    await side.meet(STUDENT, path.join(out, 'remote-frame-classroom.png'));
    await participant.state('met', 60000);

    doing = 'the recording and the screenshot';
    await recordAndShoot(tavrix, events);

    doing = 'leaving the room';
    side.summary(STUDENT);
    participant.send({ cmd: 'leave' });
    await participant.state('left', 20000);
    await side.peerLeft(STUDENT);
    side.leave();
  } finally {
    const { code, signal } = await participant.end();
    say('participant-ended', `the participant's process ended (${signal || `status ${code}`})`);
  }

  const start = Date.now();
  tavrix.SendClose();
  say('send-close', `SendClose returned after ${Date.now() - start} ms`);
}

main().catch((err) => {
  say('failed', `failed during ${doing}: ${err.message}`);
  console.error(err);
  process.exitCode = 1;
});
