'use strict';
// A failed lesson's folder: the step that failed, the first line that says why (the engine's
// lesson-ending errors before its other errors, before devcloud's output, before the client's
// own error) and the log to open.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { diagnose } = require('../diagnose');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrix-demo-diagnose-'));
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const line = (info, logType = 'info') => JSON.stringify({ info, logType, module: 'qvrtc', time: 't' });
const LOST = 'CQvRtcEngineInternal::onPeerConnectionLost - the media path was lost, the connection is stopped. peerId = 2, uid = 200000102';

// A folder with these files (relative path: lines).
function folder(name, files) {
  const dir = path.join(scratch, name);
  for (const [file, lines] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    fs.writeFileSync(path.join(dir, file), lines.map((l) => `${l}\n`).join(''));
  }
  return dir;
}

const failedStep = JSON.stringify({ t: 2, part: 'classroom', step: 'failed',
  text: 'failed during seeing and hearing each other: no frame of uid 200000102 arrived' });
const started = JSON.stringify({ t: 1, part: 'devcloud', step: 'devcloud-up', text: 'devcloud: up' });

const cases = [
  { what: 'the engine\'s lost media path, before other engine errors and devcloud\'s output',
    files: {
      'timeline.jsonl': [started, failedStep],
      'logs/classroom/qvrtc.log': [line('joined'), line('some other error', 'error'), line(LOST, 'error')],
      'logs/devcloud/signalling.err': ['a warning of the media server'],
      'logs/classroom.out': ['Error: no frame'],
    },
    step: /failed: classroom: failed during seeing and hearing each other/, why: LOST,
    log: 'logs/classroom/qvrtc.log' },
  { what: 'another engine error when nothing ended the lesson',
    files: {
      'timeline.jsonl': [failedStep],
      'logs/participant/qvrtc.log': [line('x'), line('token request failed: 401', 'error')],
      'logs/devcloud/https.err': ['noise'],
    },
    why: 'token request failed: 401', log: 'logs/participant/qvrtc.log' },
  { what: 'a media server that could not start, said only in signalling\'s output',
    files: {
      'timeline.jsonl': [JSON.stringify({ t: 1, part: 'devcloud', step: 'failed', text: 'devcloud\'s signalling did not start' })],
      'logs/devcloud/https.out': ['{"port":4431}'],
      'logs/devcloud/signalling.err': [],
      'logs/devcloud/signalling.out': ['{"event":"mediaServerError","error":"Error: spawn /b/bin/devcloud_media_server ENOENT"}'],
    },
    step: /devcloud: devcloud's signalling did not start/, why: /spawn .*devcloud_media_server ENOENT/,
    log: 'logs/devcloud/signalling.out' },
  { what: 'the client\'s own error when no log says more',
    files: { 'timeline.jsonl': [started], 'logs/classroom.out': ['at x', 'TypeError: x is not a function'] },
    step: /ended with status 1 after "devcloud: up"/, why: 'TypeError: x is not a function', log: 'logs/classroom.out' },
];

test('a failure names its step, the first line that says why and the log to open', async (t) => {
  for (const [i, c] of cases.entries()) {
    await t.test(c.what, () => {
      const dir = folder(`case-${i}`, c.files);
      const said = diagnose(dir, 1).split('\n');
      if (c.step) assert.match(said[0], c.step);
      assert.match(said[0], /^demo: the lesson failed: /);
      if (typeof c.why === 'string') assert.strictEqual(said[1], `demo: why: ${c.why}`);
      else assert.match(said[1], c.why);
      assert.strictEqual(said[2], `demo: open ${path.join(dir, c.log)}`);
    });
  }
});
