'use strict';
// Says why a demo lesson failed, from what its folder already holds: the step that failed (the
// timeline), the first line that says why, and the log to open. The engine's lesson-ending
// errors come first, then its other errors, then devcloud's error output, then the classroom
// client's own error.
//
//   node demo/diagnose.js OUT_DIR [STATUS]
const fs = require('node:fs');
const path = require('node:path');

const LESSON_ENDING = /the media path was lost|Attempt to connect to Signal server failed|Join room failed!|Authorization failed to enter the room!|Initialization Engine failed!|StartPeerConnection failed!|Set SDP failed!|Create Offer failed!|onStartPeerConnectionFailed/;

function lines(file) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.trim());
  } catch {
    return [];
  }
}

// A log line as JSON ({"info": ..., "logType": ...}) or plain text.
function parse(line) {
  try {
    const r = JSON.parse(line);
    if (r && typeof r === 'object') {
      const info = typeof r.info === 'string' ? r.info : JSON.stringify(r.info ?? r);
      return { text: info.trim(), error: r.logType === 'error', json: r };
    }
  } catch { /* plain text */ }
  return { text: line.trim(), error: false, json: null };
}

// The first line of `file` for which `pick` holds.
function first(file, pick) {
  for (const l of lines(file)) {
    const p = parse(l);
    if (p.text && pick(p)) return p.text;
  }
  return null;
}

function diagnose(out, status) {
  const timeline = lines(path.join(out, 'timeline.jsonl')).map((l) => {
    try { return JSON.parse(l); } catch { return null; }
  }).filter((l) => l).sort((a, b) => a.t - b.t);
  const failed = timeline.find((l) => l.step === 'failed');
  const step = failed ? `${failed.part}: ${failed.text}` :
    `the lesson ended with status ${status ?? '?'} after "${(timeline[timeline.length - 1] || {}).text || 'nothing'}"`;

  const engineLogs = [];
  for (const who of ['classroom', 'participant']) {
    for (const f of ['qvrtc.log', 'Tavrix.log']) engineLogs.push(path.join(out, 'logs', who, f));
  }
  const devcloud = path.join(out, 'logs', 'devcloud');
  let devcloudFiles = [];
  try { devcloudFiles = fs.readdirSync(devcloud).sort().map((f) => path.join(devcloud, f)); } catch { /* none */ }

  const tiers = [
    [engineLogs, (p) => LESSON_ENDING.test(p.text)],
    [engineLogs.filter((f) => f.endsWith('qvrtc.log')), (p) => p.error],
    [devcloudFiles.filter((f) => f.endsWith('.err')), () => true],
    [devcloudFiles.filter((f) => f.endsWith('.out')),
      (p) => /error|ENOENT|EACCES|failed/i.test(p.text) && !/"event":"mediaServerExit","code":0/.test(p.text)],
    [[path.join(out, 'logs', 'classroom.out')], (p) => /Error|error:|failed/.test(p.text)],
  ];
  let why = null;
  let log = null;
  for (const [files, pick] of tiers) {
    for (const f of files) {
      const text = first(f, pick);
      if (text) { why = text; log = f; break; }
    }
    if (why) break;
  }
  const said = [`demo: the lesson failed: ${step}`];
  if (why) {
    said.push(`demo: why: ${why.length > 400 ? `${why.slice(0, 400)}...` : why}`);
    said.push(`demo: open ${log}`);
  } else {
    said.push(`demo: no log says why; open ${path.join(out, 'logs', 'classroom.out')}`);
  }
  return said.join('\n');
}

module.exports = { diagnose };

if (require.main === module) {
  const [out, status] = process.argv.slice(2);
  if (!out) {
    console.error('usage: node demo/diagnose.js OUT_DIR [STATUS]');
    process.exit(2);
  }
  console.log(diagnose(out, status));
}
