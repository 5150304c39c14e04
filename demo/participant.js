'use strict';
// The second participant of the demo lesson: a node process of its own, with its own data
// folder and settings, that loads tavrix and enters the classroom client's room as a student.
// The classroom client drives it with JSON lines on stdin and reads its state from JSON lines on
// stdout; it ends when its stdin closes, however the classroom client ended.
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { note } = require('./timeline');
const L = require('./lesson');

const part = 'participant';
const channelName = process.env.DEMO_CHANNEL || 'agora';
const channel = L.channels[channelName];
const out = process.env.DEMO_OUT || process.cwd();
const appdata = process.env.APPDATA;

const tell = (state, more = {}) => process.stdout.write(`${JSON.stringify({ state, ...more })}\n`);
const say = (step, text, extra) => note(part, step, text, extra);

let tavrix = null;
let inRoom = false;
let closed = false;

function close() {
  if (closed) return;
  closed = true;
  if (tavrix) {
    if (inRoom) tavrix.LeaveRoom();
    tavrix.SendClose();
  }
}

async function enter(cmd) {
  const events = L.eventLog((e) => {
    if (e.MsgType === 'RemoteJoin') say('remote-join', `tavrix event RemoteJoin uid ${e.uid}`);
  });
  tavrix.Interface(events);
  channel.prepare();
  const me = { room: cmd.room, uid: cmd.uid, role: 2 };
  tavrix.EnterRoom(JSON.stringify(channel.lesson(me)));
  inRoom = true;
  say('enter-room', `EnterRoom over the ${channelName} channel as a student, uid ${me.uid}`);
  if (cmd.tencentRoom) tavrix.OnTencentRoomCreate(cmd.tencentRoom);
  if (channel.joined) {
    const joined = await events.wait(channel.joined, 20000);
    if (!joined) throw new Error('the room was not joined');
    say('joined', `tavrix event ${joined.MsgType}: in the room`);
  }
  channel.afterJoin(tavrix);
  for (const pred of channel.localFrames) {
    const e = await events.wait(pred, 10000);
    if (e) say('local-frame', `tavrix event ${e.MsgType}`);
  }
  tell('joined');
  return events;
}

async function meet(events, peer) {
  if (channel.simulated) {
    channel.addPeer(peer);
    say('peer-simulated', `the classroom client (uid ${peer}) is in the room: ${channel.simulated}`);
  }
  const joined = await events.wait(L.is('RemoteJoin', (e) => Number(e.uid) === peer), 20000);
  if (!joined) throw new Error('no RemoteJoin for the classroom client');
  // The remote window, placed below the classroom client's.
  tavrix.showRemoteVideoWin(500, 280, 320, 240, peer);
  if (channel.firstRemoteFrame) {
    const e = await events.wait(channel.firstRemoteFrame(peer), 10000);
    if (e) say('first-remote-frame', `tavrix event ${e.MsgType} uid ${e.uid}`);
  } else if (channel.renderedFrames) {
    if (await L.until(() => channel.renderedFrames(peer) > 0, 10000)) {
      say('first-remote-frame', `the stand-in drew ${channel.renderedFrames(peer)} frame(s) of uid ${peer} ` +
        'into its render view (counted, not drawn on screen)');
    }
  }
  if (channel.stats) {
    const e = await events.wait(channel.stats(peer), 10000);
    if (e) say('stats', `tavrix event ${e.MsgType}: uid ${e.uid}, ${e.width}x${e.height}, ` +
      `${e.receivedFrameRate} fps`);
  }
  tell('met');
}

async function leave(events, peer) {
  if (channel.simulated) channel.removePeer(peer);
  tavrix.LeaveRoom();
  inRoom = false;
  say('left', 'LeaveRoom');
  tavrix.SendClose();
  closed = true;
  say('send-close', 'SendClose');
  tell('left');
}

async function main() {
  tavrix = require(L.addonPath);
  say('addon-loaded', `tavrix loaded in a second node process (pid ${process.pid})`);
  const ready = L.eventLog(() => {});
  tavrix.Interface(ready);
  tavrix.InitModule(JSON.stringify({ mobile: '13800000002', userName: 'Demo Pupil B',
    deviceId: 'demo-device-b', userId: 1002 }));
  tell('ready');

  let events = null;
  let peer = 0;
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const cmd = JSON.parse(line);
    try {
      if (cmd.cmd === 'enter') {
        peer = cmd.peer;
        events = await enter(cmd);
      } else if (cmd.cmd === 'meet') {
        await meet(events, peer);
      } else if (cmd.cmd === 'leave') {
        await leave(events, peer);
      }
    } catch (err) {
      say('failed', `failed: ${err.message}`);
      tell('failed', { error: err.message });
    }
  }
  close();
}

process.on('SIGTERM', () => { close(); process.exit(143); });
main().catch((err) => {
  say('failed', `failed: ${err.message}`);
  close();
  process.exitCode = 1;
});
