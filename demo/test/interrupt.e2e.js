'use strict';
// End to end: Ctrl-C (SIGINT to the demo's process group) or SIGTERM in the middle of a lesson
// ends it within seconds: status 130 or 143, the timeline so far printed with "interrupted", no
// process of the lesson left and its work folder gone. DEMO_TEST_CHANNEL picks the channel
// (default agora, the quickest to reach the middle of its lesson).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const source = process.env.TAVRIX_SOURCE_DIR || path.resolve(__dirname, '../..');
const build = process.env.TAVRIX_BUILD_DIR || path.join(source, 'build');
const channel = process.env.DEMO_TEST_CHANNEL || 'agora';
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrix-demo-int-'));
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(pred, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (pred()) return true;
    await pause(100);
  }
  return pred();
}

const steps = (file) => {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
};

// Our processes whose environment names this folder: every process the demo starts inherits
// a TMPDIR inside it.
function processesUnder(dir) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    if (Number(pid) === process.pid) continue;
    try {
      if (fs.readFileSync(`/proc/${pid}/environ`, 'utf8').includes(`TMPDIR=${dir}`)) found.push(pid);
    } catch { /* gone or not ours */ }
  }
  return found;
}

// Early in the lesson, to keep the test short: devcloud, the classroom client, Vantor being
// started by the watchdog or connected, the private display and sound server all run then.
// The lesson runs in a pid namespace where the machine allows it, else in a session of its
// own; the second case takes the session however the machine is.
const cases = [
  { signal: 'SIGINT', status: 130, at: { part: 'classroom', step: 'vantor-connected' } },
  { signal: 'SIGTERM', status: 143, at: { part: 'classroom', step: 'classroom-window' },
    env: { DEMO_NO_NAMESPACE: '1' } },
];

for (const c of cases) {
  const where = c.env ? ' (in a session, no namespace)' : '';
  test(`${c.signal} once the classroom reached "${c.at.step}" ends the lesson and the demo${where}`, async () => {
    const dir = fs.mkdtempSync(path.join(scratch, `${c.signal}-`));
    const tmp = path.join(dir, 'tmp');
    const out = path.join(dir, 'out');
    fs.mkdirSync(tmp);
    const child = spawn(path.join(source, 'scripts/demo'), ['--build-dir', build, '--out', out,
      '--channel', channel], {
      // Its own process group, as a terminal gives a command; a client name of its own.
      detached: true,
      env: { ...process.env, TMPDIR: tmp, DEMO_CLIENT_NAME: `Int${process.pid % 100000}`, ...c.env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    let ended = null;
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
      ended = { code, signal, at: Date.now() };
      resolve();
    }));
    try {
      const timeline = path.join(out, 'timeline.jsonl');
      const reached = await until(() => ended ||
        steps(timeline).some((l) => l.part === c.at.part && l.step === c.at.step), 120000);
      assert.ok(reached && !ended, `the lesson did not reach ${c.at.step}:\n${output}`);

      const sent = Date.now();
      process.kill(-child.pid, c.signal);
      await until(() => ended, 30000);
      assert.ok(ended, `the demo still runs 30 s after ${c.signal}`);
      const took = ended.at - sent;
      // The script gives the lesson 1.5 s by its clock, then kills it (about 2.5 s in all, 3.5 s
      // with the timeline printed); the bound leaves a loaded machine room to print.
      assert.ok(took <= 10000, `the demo ended ${took} ms after ${c.signal}`);
      assert.strictEqual(ended.code, c.status, output);

      // The timeline printed whole, the interruption in it and said.
      assert.match(output, /== Timeline/);
      assert.match(output, new RegExp(`interrupted by ${c.signal}`));
      assert.match(output, /the classroom window 480x270/);
      assert.ok(steps(timeline).some((l) => l.step === 'interrupted'));
      // Nothing of the lesson is left: no process, no work folder.
      assert.ok(await until(() => processesUnder(tmp).length === 0, 10000),
        `left running: ${processesUnder(tmp).join(' ')}`);
      assert.deepStrictEqual(fs.readdirSync(tmp), []);
      // The logs so far are kept.
      assert.ok(fs.existsSync(path.join(out, 'logs/classroom/Tavrix.log')), output);
    } finally {
      if (!ended) {
        try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
      }
      await Promise.race([exited, pause(10000)]);
      // After a failure, what the demo left of its lesson is ended here.
      for (const pid of processesUnder(tmp)) {
        try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone */ }
      }
    }
  });
}
