'use strict';
// End to end: the classroom client, a node process that loaded tavrix, is killed while the real
// Vantor it started records. Vantor sees it gone and closes on its own; the file it leaves
// plays, its sound reaching as far as its pictures.
const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { addonPath, privateDataDir, readLog, collector, until } = require('./helpers');

// The classroom client: starts a recording, says so, and waits to be killed.
async function client() {
  const dir = process.env.APPDATA;
  const tavrix = require(addonPath);
  const events = collector();
  tavrix.Interface(events);
  tavrix.InitModule(JSON.stringify({ mobile: '13800000000', userName: 'Pupil' }));
  await until(() => readLog(dir).some((r) => /RecvMsgThread:: .*"MsgType":"DisplayCard"/.test(r.info)),
    'Vantor to connect', 60000);
  tavrix.StartRecord(JSON.stringify({ lessonId: 'killed-lesson' }));
  await events.until((e) => e.some((t) => t.includes('"start record"')), 60000);
  const vantors = fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).filter((n) => {
    try {
      const m = /^\d+ \((.*)\) \S (\d+)/.exec(fs.readFileSync(`/proc/${n}/stat`, 'utf8'));
      return m && m[1] === 'Vantor' && Number(m[2]) === process.pid;
    } catch { return false; }
  });
  process.stdout.write(`${events.events.find((t) => t.includes('"start record"'))}\n${vantors.join(',')}\n`);
  setInterval(() => {}, 1000);
}

if (process.env.TAVRIX_KILLED_CLIENT) {
  client().catch((e) => { console.error(e); process.exit(1); });
} else {
  const test = require('node:test');
  const assert = require('node:assert');
  const dir = privateDataDir();
  const clientName = `E2EK${process.pid}`;  // no other test run uses this name
  const clientPath = path.join(dir, clientName);
  try {
    fs.linkSync(process.execPath, clientPath);
  } catch {
    fs.copyFileSync(process.execPath, clientPath);
    fs.chmodSync(clientPath, 0o755);
  }
  const settingsFile = process.env.TAVRIX_SETTINGS;
  const settings = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
  settings.clientProcessName = clientName;
  fs.writeFileSync(settingsFile, JSON.stringify(settings));

  const alive = (pid) => {
    try {
      return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
    } catch { return false; }
  };
  let child = null;
  let vantor = 0;
  test.after(() => {
    if (child) child.kill('SIGKILL');
    if (vantor && alive(vantor)) process.kill(vantor, 'SIGKILL');
  });

  test('a client killed mid-recording leaves a file whose sound lasts as long as its pictures', async () => {
    child = spawn(clientPath, [__filename], {
      env: { ...process.env, TAVRIX_KILLED_CLIENT: '1' }, stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    // The client waits up to 60 s for Vantor to start and connect and 60 s for the recording.
    await until(() => out.split('\n').length >= 3, 'the client to record', 130000);
    const [eventText, pids] = out.split('\n');
    const event = JSON.parse(eventText);
    assert.strictEqual(event.code, 0, event.msg);
    vantor = Number(pids.split(',')[0]);
    assert.ok(vantor > 0, out);
    await new Promise((r) => setTimeout(r, 3000));

    // The client goes without a word; Vantor notices within its 2 s watch and ends.
    child.kill('SIGKILL');
    await until(() => !alive(vantor), 'Vantor to end', 30000);

    const file = path.join(dir, 'TavrixData', 'killed-lesson.mp4');
    const probe = execFileSync('ffprobe', ['-v', 'error', '-show_entries',
      'stream=codec_type,codec_name,duration', '-of', 'json', file]).toString();
    const streams = JSON.parse(probe).streams;
    const video = streams.find((s) => s.codec_type === 'video');
    const audio = streams.find((s) => s.codec_type === 'audio');
    assert.ok(video && audio, probe);
    console.log(`video ${video.duration} s, audio ${audio.duration} s`);
    assert.strictEqual(video.codec_name, 'h264');
    assert.strictEqual(audio.codec_name, 'aac');
    assert.ok(Number(video.duration) >= 3, `video ${video.duration} s`);
    // Within one picture (1/8 s) of each other.
    assert.ok(Math.abs(Number(video.duration) - Number(audio.duration)) <= 0.125,
      `video ${video.duration} s, audio ${audio.duration} s`);
  });
}
