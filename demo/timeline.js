'use strict';
// The demo's timeline: every part of the demo appends one JSON line per thing that happened
// ({"t": ms since the epoch, "part": who, "step": a short fixed name, "text": for people}) to
// the file named by DEMO_TIMELINE. Lines are short single writes to a file opened for
// appending, so the processes of the demo never tear each other's lines.
const fs = require('node:fs');

const file = process.env.DEMO_TIMELINE || '';
let fd = -1;

function note(part, step, text, extra = {}) {
  const line = JSON.stringify({ t: Date.now(), part, step, text, ...extra });
  if (file) {
    if (fd < 0) fd = fs.openSync(file, 'a');
    fs.writeSync(fd, `${line}\n`);
  } else {
    console.log(line);
  }
}

function read(path = file) {
  if (!path || !fs.existsSync(path)) return [];
  return fs.readFileSync(path, 'utf8').split('\n').filter((l) => l.trim())
    .map((l) => JSON.parse(l)).sort((a, b) => a.t - b.t);
}

// "hh:mm:ss.mmm  +s.sss  part        text", one line each, times from the first line.
function format(lines) {
  if (lines.length === 0) return '';
  const start = lines[0].t;
  const width = Math.max(...lines.map((l) => l.part.length));
  return lines.map((l) => {
    const clock = new Date(l.t).toISOString().slice(11, 23);
    const since = ((l.t - start) / 1000).toFixed(3).padStart(7);
    return `${clock} +${since}s  ${l.part.padEnd(width)}  ${l.text}`;
  }).join('\n');
}

module.exports = { note, read, format };

// `node timeline.js FILE` prints the timeline; `node timeline.js --note PART STEP TEXT` adds a
// line (for the shell script).
if (require.main === module) {
  const args = process.argv.slice(2);
  if (args[0] === '--note') note(args[1], args[2], args.slice(3).join(' '));
  else console.log(format(read(args[0] || file)));
}
