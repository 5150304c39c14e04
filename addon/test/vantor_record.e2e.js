'use strict';
// End to end: node loads tavrix, whose watchdog starts the real Vantor (X display and PulseAudio
// of the test's own); "StartRecord" records the screen and the microphone through libClipwell.so
// and comes back as the "start record" event with the file's path; "StopRecord" ends a file
// that plays. A stand-in classroom client runs under a name of its own, so that Vantor never
// takes this node process (or any other) for the classroom client.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { addonPath, privateDataDir, readLog, collector, until } = require('./helpers');

const dir = privateDataDir();
const clientName = `E2E${process.pid}`;  // no other test run uses this name
const clientPath = path.join(dir, clientName);
fs.copyFileSync('/bin/sleep', clientPath);
fs.chmodSync(clientPath, 0o755);
const client = spawn(clientPath, ['120'], { stdio: 'ignore' });
const settingsFile = process.env.TAVRIX_SETTINGS;
const settings = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
settings.clientProcessName = clientName;
fs.writeFileSync(settingsFile, JSON.stringify(settings));

// Vantor processes that are children of this process.
function ourVantors() {
  const pids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const m = /^\d+ \((.*)\) (\S) (\d+)/.exec(stat);
      if (m && m[1] === 'Vantor' && m[2] !== 'Z' && Number(m[3]) === process.pid) pids.push(Number(name));
    } catch { /* gone */ }
  }
  return pids;
}

function probe(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries',
    'stream=codec_type,codec_name,duration', '-of', 'json', file]).toString();
  return JSON.parse(out).streams;
}

test.after(() => {
  client.kill('SIGKILL');
  for (const pid of ourVantors()) process.kill(pid, 'SIGKILL');
});

test('StartRecord through the real Vantor records a file that plays', async () => {
  const tavrix = require(addonPath);
  const events = collector();
  tavrix.Interface(events);
  tavrix.InitModule(JSON.stringify({ mobile: '13800000000', userName: 'Pupil' }));

  // Vantor reports its display adapters once its link is up.
  await until(() => readLog(dir).some((r) => /RecvMsgThread:: .*"MsgType":"DisplayCard"/.test(r.info)),
    'Vantor to connect', 60000);
  assert.strictEqual(ourVantors().length, 1);

  tavrix.StartRecord(JSON.stringify({ lessonId: 'e2e-lesson' }));
  await events.until((e) => e.some((t) => t.includes('"start record"')), 60000);
  const event = JSON.parse(events.events.find((t) => t.includes('"start record"')));
  const file = path.join(dir, 'TavrixData', 'e2e-lesson.mp4');
  assert.deepStrictEqual(event, { MsgType: 'start record', code: 0, data: file, msg: '' });

  await new Promise((r) => setTimeout(r, 2500));
  tavrix.StopRecord();
  // The file plays while it is written (a fragment a second); it is complete once the
  // recorder has stopped.
  const recordLog = path.join(dir, 'TavrixData', 'log', 'Record.log');
  await until(() => fs.existsSync(recordLog) && /\]: StopRecord end \n/.test(fs.readFileSync(recordLog, 'utf8')),
    'the recording to be finished');
  const streams = probe(file);
  assert.strictEqual(streams.length, 2);
  const video = streams.find((s) => s.codec_type === 'video');
  const audio = streams.find((s) => s.codec_type === 'audio');
  assert.strictEqual(video.codec_name, 'h264');
  assert.strictEqual(audio.codec_name, 'aac');
  assert.ok(Number(video.duration) >= 1.5, `video ${video.duration} s`);
  assert.ok(Math.abs(Number(video.duration) - Number(audio.duration)) <= 0.125,
    `video ${video.duration} s, audio ${audio.duration} s`);

  tavrix.SendClose();
});
