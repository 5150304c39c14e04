'use strict';
// The second participant of the demo lesson: a node process of its own, with its own data
// folder and settings, that loads tavrix and enters the classroom client's room as a student.
// The classroom client drives it with JSON lines on stdin ({"cmd":"enter"|"meet"|"leave"}) and
// reads its state from JSON lines on stdout; it ends when its stdin closes, however the
// classroom client ended.
const path = require('node:path');
const readline = require('node:readline');
const { note } = require('./timeline');
const L = require('./lesson');

const part = 'participant';
const channelName = process.env.DEMO_CHANNEL || 'own';
const out = process.env.DEMO_OUT || process.cwd();
const say = (step, text, extra) => note(part, step, text, extra);
const tell = (state, more = {}) => process.stdout.write(`${JSON.stringify({ state, ...more })}\n`);

let tavrix = null;
let inRoom = false;
let closed = false;

function close() {
  if (closed) return;
  closed = true;
  if (!tavrix) return;
  if (inRoom) tavrix.LeaveRoom();
  tavrix.SendClose();
}

async function main() {
  const side = L.Side.start({ part, appdata: process.env.APPDATA, channelName,
    layout: L.LAYOUTS.student, say, identity: { mobile: '13800000002', hosturl: process.env.DEMO_HOST_URL,
      userName: 'Demo Pupil', deviceId: 'demo-device-b', userId: 1002 } });
  ({ tavrix } = side);
  say('addon-loaded', `a second node process (pid ${process.pid}) loaded tavrix and called InitModule`);
  side.createClassroomWindow();
  side.channel.prepare();
  tell('ready');

  let peer = 0;
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const cmd = JSON.parse(line);
    try {
      if (cmd.cmd === 'enter') {
        peer = cmd.peer;
        inRoom = true;
        await side.enter({ room: cmd.room, uid: cmd.uid, role: 2, tencentRoom: cmd.tencentRoom });
        tell('joined');
      } else if (cmd.cmd === 'meet') {
        await side.meet(peer, path.join(out, 'remote-frame-participant.png'));
        tell('met');
      } else if (cmd.cmd === 'leave') {
        side.summary(peer);
        side.leave();
        inRoom = false;
        tavrix.SendClose();
        closed = true;
        say('send-close', 'SendClose');
        tell('left');
      }
    } catch (err) {
      say('failed', `failed during "${cmd.cmd}": ${err.message}`);
      tell('failed', { error: err.message });
    }
  }
  close();
}

process.on('SIGTERM', () => { close(); process.exit(143); });
main().catch((err) => {
  say('failed', `failed: ${err.message}`);
  tell('failed', { error: err.message });
  close();
  process.exitCode = 1;
});
