'use strict';
// End to end: scripts/demo plays its lesson on a private Xvfb and PulseAudio against the build
// folder; the timeline must hold each side's steps in order, and the folder it leaves the
// recording (that plays), the screenshot (the classroom window's colour), Vantor's window, the
// Kafka reports read back and the logs. It runs the Agora channel, the quickest (about 20 s);
// DEMO_TEST_CHANNEL picks another.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const source = process.env.TAVRIX_SOURCE_DIR || path.resolve(__dirname, '../..');
const build = process.env.TAVRIX_BUILD_DIR || path.join(source, 'build');
const channel = process.env.DEMO_TEST_CHANNEL || 'agora';
const out = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrix-demo-e2e-'));
test.after(() => fs.rmSync(out, { recursive: true, force: true }));

// The classroom window's colour (demo/classroom.js).
const CLASSROOM_RGB = [0x2a, 0x6f, 0xdb];

let run = null;
async function demo() {
  if (run) return run;
  const args = ['--build-dir', build, '--out', out, '--channel', channel];
  const child = spawn(path.join(source, 'scripts/demo'), args, {
    // A client name of its own: Vantors of other tests end every process of the usual name.
    env: { ...process.env, TAVRIX_FORCE_XVFB: '1', TAVRIX_FORCE_PULSE: '1',
      DEMO_CLIENT_NAME: `Demo${process.pid}` },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  // Every wait of the demo is bounded; this bounds the whole, should one of them not be.
  const timer = setTimeout(() => child.kill('SIGTERM'), 240000);
  const status = await new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  clearTimeout(timer);
  const timeline = fs.readFileSync(path.join(out, 'timeline.jsonl'), 'utf8').split('\n')
    .filter((l) => l.trim()).map((l) => JSON.parse(l)).sort((a, b) => a.t - b.t);
  run = { status, output, timeline };
  return run;
}

const steps = (timeline, part) => timeline.filter((l) => l.part === part).map((l) => l.step);
// `want` appears in `got` in this order (other steps may come between).
function inOrder(got, want, what) {
  let i = 0;
  for (const step of got) if (step === want[i]) i += 1;
  assert.strictEqual(i, want.length, `${what}: expected ${want.join(' > ')} in order, got ${got.join(' > ')}`);
}
const at = (timeline, part, step) => {
  const line = timeline.find((l) => l.part === part && l.step === step);
  assert.ok(line, `${part} ${step}`);
  return line.t;
};

test('the lesson runs through and each side sees its steps in order', async () => {
  const { status, output, timeline } = await demo();
  assert.strictEqual(status, 0, output);
  assert.deepStrictEqual(timeline.filter((l) => l.step === 'failed'), [], output);
  const simulated = timeline.some((l) => l.step === 'peer-simulated');

  inOrder(steps(timeline, 'devcloud'), ['devcloud-up'], 'devcloud');
  const own = channel === 'own';
  const lessonSteps = ['enter-room', 'joined', 'remote-join', 'first-remote-frame'];
  if (own) lessonSteps.push('remote-picture');
  if (channel !== 'tencent') lessonSteps.push('stats');
  // The Tencent channel hears of a member's leaving only from that member's room message.
  const peerOff = channel === 'tencent' ? [] : ['remote-off'];
  inOrder(steps(timeline, 'classroom'), ['addon-loaded', 'classroom-window',
    'vantor-connected', 'vantor-shown', 'vantor-shot', 'server-list', ...lessonSteps, 'record-started',
    'screenshot', 'record-stopped', ...peerOff, 'left', 'participant-ended', 'send-close'], 'classroom');
  // Over the own RTC engine the participant hears of the teacher with its own join, whose log
  // line may come a moment later.
  const studentSteps = own ? lessonSteps.filter((step) => step !== 'remote-join') : lessonSteps;
  inOrder(steps(timeline, 'participant'), ['addon-loaded', 'classroom-window', ...studentSteps, 'left',
    'send-close'], 'participant');
  assert.ok(at(timeline, 'participant', 'enter-room') <= at(timeline, 'participant', 'remote-join'));

  // Across the two processes: the participant enters after the classroom client is in the
  // room; each sees the other only once both are in; the classroom client leaves last.
  assert.ok(at(timeline, 'classroom', 'joined') <= at(timeline, 'participant', 'enter-room'));
  assert.ok(at(timeline, 'participant', 'joined') <= at(timeline, 'classroom', 'remote-join'));
  assert.ok(at(timeline, 'classroom', 'joined') <= at(timeline, 'participant', 'remote-join'));
  assert.ok(at(timeline, 'participant', 'left') <= at(timeline, 'classroom', 'left'));
  // A remote user raised inside an SDK stand-in is said to be so.
  if (!own) assert.ok(simulated, 'the timeline says the remote user is simulated');

  // People read the timeline the script prints: one line per step.
  assert.match(output, /== Timeline/);
  assert.match(output, /classroom\s+EnterRoom over the /);
});

test('the recording plays, with picture and sound', async () => {
  await demo();
  const file = path.join(out, 'recording.mp4');
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,codec_name,duration',
    '-of', 'json', file], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  const streams = JSON.parse(r.stdout).streams;
  const video = streams.find((s) => s.codec_type === 'video');
  const audio = streams.find((s) => s.codec_type === 'audio');
  assert.ok(video && video.codec_name === 'h264', JSON.stringify(streams));
  assert.ok(audio, JSON.stringify(streams));
  assert.ok(Number(video.duration) >= 2, `video of ${video.duration} s`);
  // Every frame decodes.
  const decode = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'null', '-'], { encoding: 'utf8' });
  assert.strictEqual(decode.status, 0, decode.stderr);
  assert.strictEqual(decode.stderr, '');
});

test('the screenshot shows the classroom window, Vantor\'s pages are saved', async () => {
  await demo();
  const shot = path.join(out, 'screenshot.jpg');
  const r = spawnSync('ffmpeg', ['-v', 'error', '-i', shot, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    { maxBuffer: 64 << 20 });
  assert.strictEqual(r.status, 0, String(r.stderr));
  const rgb = r.stdout;
  assert.strictEqual(rgb.length, 480 * 270 * 3);
  let matching = 0;
  for (let i = 0; i < rgb.length; i += 3) {
    if (CLASSROOM_RGB.every((c, k) => Math.abs(rgb[i + k] - c) < 16)) matching += 1;
  }
  // Nothing covers the classroom window: every pixel but JPEG's fringes has its colour.
  assert.ok(matching >= 0.98 * 480 * 270, `${matching} of ${480 * 270} pixels in the window's colour`);

  // Vantor's window on three pages of its device check: system, camera, microphone.
  const pages = ['vantor-1.png', 'vantor-2.png', 'vantor-3.png'].map((f) => fs.readFileSync(path.join(out, f)));
  for (const png of pages) {
    assert.deepStrictEqual([...png.subarray(1, 4)], [0x50, 0x4e, 0x47]); // "PNG"
    const width = png.readUInt32BE(16);
    const height = png.readUInt32BE(20);
    assert.ok(width > 300 && height > 200, `Vantor's window ${width}x${height}`);
  }
  assert.ok(!pages[0].equals(pages[1]) && !pages[1].equals(pages[2]), 'three different pages');
});

test('over the own RTC engine each side saved a picture of the other\'s video', async (t) => {
  if (channel !== 'own') {
    t.skip('only the own RTC engine draws remote video');
    return;
  }
  await demo();
  for (const file of ['remote-frame-classroom.png', 'remote-frame-participant.png']) {
    const r = spawnSync('ffmpeg', ['-v', 'error', '-i', path.join(out, file), '-f', 'rawvideo',
      '-pix_fmt', 'gray', '-'], { maxBuffer: 64 << 20 });
    assert.strictEqual(r.status, 0, String(r.stderr));
    // The publisher's moving test pattern: a white ball on black, not a blank window.
    const px = r.stdout;
    const bright = px.filter((v) => v > 200).length;
    const dark = px.filter((v) => v < 40).length;
    assert.ok(bright > px.length / 200 && dark > px.length / 4, `${file}: ${bright} bright, ${dark} dark`);
  }
});

test('the logs and the reports are left in the folder', async () => {
  const { timeline } = await demo();
  for (const file of ['logs/classroom/Tavrix.log', 'logs/classroom/QvDevice.log',
    'logs/participant/Tavrix.log', 'logs/classroom.out']) {
    assert.ok(fs.existsSync(path.join(out, file)), file);
  }
  // The addon's log holds the lesson: the room entered and left.
  const log = fs.readFileSync(path.join(out, 'logs/classroom/Tavrix.log'), 'utf8');
  assert.match(log, /"logType":"enterRoom"/);
  assert.match(log, /LeaveRoom:----->end/);
  // Vantor's server list, as the addon received it, names the demo's media server with the
  // delay Vantor measured.
  const mediaPort = /signalling and media server on (\d+)/.exec(
    timeline.find((l) => l.step === 'devcloud-up').text)[1];
  const received = log.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l).info)
    .find((info) => /^RecvMsgThread:: .*"GrsServerList"/.test(info));
  assert.ok(received, 'the server list reached the addon');
  const list = JSON.parse(received.slice(received.indexOf('{')));
  assert.deepStrictEqual(list.nodePerf.map((n) => n.url), [`https://127.0.0.1:${mediaPort}`]);
  assert.ok(list.nodePerf.every((n) => typeof n.delay === 'number' && n.delay >= 0));

  if (!timeline.some((l) => l.step === 'kafka-up')) return;
  const reports = fs.readFileSync(path.join(out, 'kafka-reports.jsonl'), 'utf8').split('\n')
    .filter((l) => l.trim()).map((l) => JSON.parse(l));
  const said = timeline.find((l) => l.step === 'kafka-reports');
  assert.ok(said && said.text.includes(`${reports.length} report(s)`), said && said.text);
  if (channel === 'own') {
    assert.ok(reports.length > 0);
    for (const r of reports) {
      assert.deepStrictEqual(Object.keys(r), ['appVer', 'eventName', 'lessonID', 'para', 'platform',
        'roleType', 'sdkInstanceSign', 'sdkVer', 'timestamp', 'uid']);
    }
    assert.ok(reports.some((r) => r.lessonID === 'demo-lesson'));
    // From the engine's first report on, not only from the join.
    assert.deepStrictEqual(reports.filter((r) => r.appVer !== '2.2.3'), []);
  } else {
    // Only the own RTC engine reports to Kafka.
    assert.deepStrictEqual(reports, []);
  }
});
