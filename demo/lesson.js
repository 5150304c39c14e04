'use strict';
// What the classroom client and the second participant share: loading the addon, waiting for
// its events, reading its log, and how a lesson runs on each media channel.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..');
const build = process.env.TAVRIX_BUILD_DIR || path.join(root, 'build');
const addonPath = process.env.TAVRIX_ADDON || path.join(build, 'bin/tavrix.node');
const testsDir = path.join(build, 'tests');

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until `pred` holds, looking every 50 ms, for at most `ms`; resolves to whether it held.
async function until(pred, ms) {
  const end = Date.now() + ms;
  for (;;) {
    if (pred()) return true;
    if (Date.now() >= end) return false;
    await pause(50);
  }
}

// Every event of the addon, parsed; `wait(pred, ms)` resolves to the first event that matches
// (or null after `ms`).
function eventLog(onEvent) {
  const events = [];
  const callback = (text) => {
    let event;
    try { event = JSON.parse(text); } catch { event = { MsgType: String(text).trim() }; }
    events.push(event);
    onEvent(event);
  };
  callback.events = events;
  callback.find = (pred) => events.find(pred) || null;
  callback.wait = async (pred, ms) => {
    await until(() => events.some(pred), ms);
    return callback.find(pred);
  };
  return callback;
}

const is = (type, more = () => true) => (e) => e.MsgType === type && more(e);

// The addon's JSON-lines log of a data folder.
function readLog(appdata) {
  const file = path.join(appdata, 'TavrixData/log/Tavrix.log');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.trim()).map((l) => {
    try { return JSON.parse(l); } catch { return {}; }
  });
}

// The X client of the demo (windows of its own, their pixels) comes from the test probe.
function xClient() {
  return require(process.env.TAVRIX_PROBE || path.join(testsDir, 'tavrix_probe.node'));
}

// One picture of an X window (PNG), taken by FFmpeg from the X server.
function grabWindow(windowId, file) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'x11grab', '-window_id',
    String(windowId), '-i', process.env.DISPLAY, '-frames:v', '1', file], { timeout: 15000 });
  return r.status === 0 && fs.existsSync(file);
}

// The X server's windows: id, name, class and place on the screen, from xwininfo.
function listWindows() {
  const r = spawnSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8', timeout: 10000 });
  const windows = [];
  for (const line of String(r.stdout || '').split('\n')) {
    const m = /^\s*(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)):? (?:\("(.*)" "(.*)"\))?\s*(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/.exec(line);
    if (!m) continue;
    windows.push({ id: parseInt(m[1], 16), name: m[2] || '', instance: m[3] || '', cls: m[4] || '',
      width: Number(m[5]), height: Number(m[6]), x: Number(m[7]), y: Number(m[8]) });
  }
  return windows;
}

// Whether the X server shows the window now.
function isViewable(id) {
  const r = spawnSync('xwininfo', ['-id', String(id)], { encoding: 'utf8', timeout: 10000 });
  return /Map State: IsViewable/.test(String(r.stdout || ''));
}

function handle(id) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(id >>> 0);
  return b;
}

// The media channels. Each knows how JavaScript enters its room and what its events look like.
// `peer` is the other participant's uid. Channels whose SDK is our in-process stand-in cannot
// see the other process: their remote user is raised inside the stand-in when the other side
// has really joined (`simulated` says so for the timeline).
const channels = {
  agora: {
    type: 1,
    simulated: 'raised in this process by the Agora SDK stand-in',
    prepare() {
      this.sdk = require(process.env.AGORA_PROBE || path.join(testsDir, 'agora_probe.node'));
      // One synthetic camera, microphone and speaker: the machine may have no camera.
      this.sdk.simulatedDevices();
    },
    lesson: (me) => ({ channelType: 1, roomId: me.room, lessonId: me.room, userId: me.uid,
      roleType: me.role, isFace: 0 }),
    joined: is('join_room_success'),
    afterJoin() {},
    localFrames: [is('onFirstLocalVideoFrame'), is('onFirstLocalAudioFrame')],
    addPeer(uid) { this.sdk.addRemoteUser(uid, true, true); },
    removePeer(uid) { this.sdk.removeRemoteUser(uid, 0); },
    firstRemoteFrame: (uid) => is('onFirstRemoteAudioFrame', (e) => Number(e.uid) === uid),
    stats: (uid) => is('RemoteVideoStats', (e) => Number(e.uid) === uid),
  },
  tencent: {
    type: 2,
    simulated: 'raised in this process by the live-room SDK stand-in',
    prepare() {
      this.sdk = require(process.env.TAVRIX_ILIVE_PROBE || path.join(testsDir, 'ilive_probe.node'));
    },
    lesson: (me) => ({ channelType: 2, roomId: me.room, lessonId: me.room, userId: me.uid,
      roleType: me.role, tencentSign: 'demo-signature' }),
    joined: is('tencent join room succ'),
    afterJoin(tavrix) { tavrix.pushTencentStream(); },
    localFrames: [is('start push stream')],
    addPeer(uid) { this.sdk.addRemoteMember(String(uid)); },
    removePeer(uid) { this.sdk.removeRemoteMember(String(uid)); },
    // The channel reports no frames or statistics to JavaScript: the stand-in counts what its
    // render view drew for the member.
    renderedFrames(uid) { return this.sdk.renderedFrames(String(uid)); },
    firstRemoteFrame: null,
    stats: null,
  },
  own: {
    type: 4,
    simulated: '',
    prepare() {},
    lesson: (me) => ({ channelType: 4, roomId: me.room, lessonId: me.room, userId: me.uid,
      roleType: me.role }),
    joined: null,
    afterJoin() {},
    localFrames: [],
    addPeer() {},
    removePeer() {},
    firstRemoteFrame: null,
    stats: null,
  },
};

module.exports = {
  root, build, addonPath, pause, until, eventLog, is, readLog, xClient, grabWindow, listWindows,
  isViewable, handle,
  channels,
};
