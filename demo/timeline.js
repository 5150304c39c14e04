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

// Prints the lines the file gains, as they come, until the process `whilePid` has gone (or a
// TERM); then what is left, and ends. INT is left to the script that runs it.
function follow(path, whilePid) {
  let done = 0;
  let start = null;
  let width = 11;
  const flush = () => {
    let lines;
    try { lines = fs.readFileSync(path, 'utf8').split('\n'); } catch { return; }
    const complete = lines.slice(0, -1);
    for (const raw of complete.slice(done)) {
      let l;
      try { l = JSON.parse(raw); } catch { continue; }
      if (start === null) start = l.t;
      width = Math.max(width, l.part.length);
      const clock = new Date(l.t).toISOString().slice(11, 23);
      const since = ((l.t - start) / 1000).toFixed(3).padStart(7);
      process.stdout.write(`${clock} +${since}s  ${l.part.padEnd(width)}  ${l.text}\n`);
    }
    done = Math.max(done, complete.length);
  };
  const alive = () => {
    try { process.kill(whilePid, 0); return true; } catch { return false; }
  };
  const end = () => { flush(); process.exit(0); };
  process.on('SIGINT', () => {});
  process.on('SIGTERM', end);
  setInterval(() => { flush(); if (whilePid && !alive()) end(); }, 200);
}

module.exports = { note, read, format, follow };

// `node timeline.js FILE` prints the timeline; `node timeline.js --follow FILE [--while PID]`
// prints it as it grows; `node timeline.js --note PART STEP TEXT` adds a line.
if (require.main === module) {
  const args = process.argv.slice(2);
  if (args[0] === '--note') note(args[1], args[2], args.slice(3).join(' '));
  else if (args[0] === '--follow') follow(args[1], args[2] === '--while' ? Number(args[3]) : 0);
  else console.log(format(read(args[0] || file)));
}
