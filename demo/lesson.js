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

// What ends every wait once the lesson cannot go on (see `Side.watch`): a function that returns
// the reason, or nothing while the lesson is alive.
let lessonEnded = null;
let lastLook = 0;

// Waits until `pred` holds, looking every 50 ms, for at most `ms`; resolves to whether it held.
// Throws at once when the lesson has ended for a known reason: no wait outlives its cause.
async function until(pred, ms) {
  const end = Date.now() + ms;
  for (;;) {
    if (pred()) return true;
    if (lessonEnded && Date.now() - lastLook >= 250) {
      lastLook = Date.now();
      const why = lessonEnded();
      if (why) throw new Error(why);
    }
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

// The classroom client's own X window, a plain coloured one, is made by the test probe.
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

// Distinct colours in an RGB picture (up to 256): one or two for a window that shows only its
// background (or a blank frame), many once a decoded picture is drawn into it.
function colours(rgb) {
  const seen = new Set();
  for (let i = 0; i + 2 < rgb.length && seen.size < 256; i += 3 * 7) {
    seen.add((rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2]);
  }
  return seen.size;
}

// The pixels of an X window as RGB bytes (empty when it cannot be read).
function windowPixels(windowId) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-f', 'x11grab', '-window_id', String(windowId), '-i',
    process.env.DISPLAY, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
  { timeout: 15000, maxBuffer: 64 << 20 });
  return r.status === 0 ? r.stdout : Buffer.alloc(0);
}

// The window the X server shows at exactly this place and size.
function windowAt(rect) {
  const w = listWindows().find((x) => x.x === rect.x && x.y === rect.y && x.width === rect.w &&
    x.height === rect.h);
  return w ? w.id : 0;
}

// The typed records of the addon's log (statistics), their fields parsed.
const records = (appdata, type) => readLog(appdata).filter((r) => type.test(String(r.logType || '')))
  .map((r) => {
    if (typeof r.info !== 'string') return r.info || {};
    try { return JSON.parse(r.info); } catch { return {}; }
  });

// "median M (min-max)" of numbers.
function spread(values) {
  const v = values.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (v.length === 0) return '';
  const mid = v.length >> 1;
  const median = v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  const r = (x) => Math.round(x * 10) / 10;
  return `median ${r(median)} (${r(v[0])}-${r(v[v.length - 1])})`;
}

// The log records whose text matches.
const logged = (appdata, pattern) => readLog(appdata).filter((r) => pattern.test(String(r.info || '')) ||
  pattern.test(String(r.logType || '')));

// The own channel's log lines of a join, a published stream and one that did not start.
const JOINED = /Join room successful\./;
// The engine's errors that end a lesson (the channel logs them with the engine's own text).
const LESSON_ENDING = new RegExp('(Attempt to connect to Signal server failed|Join room failed!|' +
  'Authorization failed to enter the room!|Initialization Engine failed!|StartPeerConnection failed!|' +
  'Set SDP failed!|Create Offer failed!) - \\[Internal error message\\]');
// A remote user's leaving as the own channel logs it.
const leftLine = (uid) => new RegExp(`The user uid = ${uid} has left the room\\.`);
const PUBLISHED = /Publish stream successful\./;
const FAILED = /StartPeerConnection failed/;

// The media channels: how JavaScript enters each one's room and what it reports. Channels whose
// SDK is our in-process stand-in cannot see the other process: there the other participant is
// raised inside the stand-in once it has really entered the room (`simulated` says so).
const channels = {
  agora: {
    simulated: 'raised in this process by the Agora SDK stand-in',
    prepare() {
      this.sdk = require(process.env.AGORA_PROBE || path.join(testsDir, 'agora_probe.node'));
      // One synthetic camera, microphone and speaker: the machine may have no camera.
      this.sdk.simulatedDevices();
    },
    lesson: (me) => ({ channelType: 1, roomId: me.room, lessonId: me.room, userId: me.uid,
      roleType: me.role, isFace: 0 }),
    async joined(side) {
      const e = await side.events.wait(is('join_room_success'), 20000);
      return e && 'tavrix event join_room_success';
    },
    async localFrames(side) {
      for (const type of ['onFirstLocalVideoFrame', 'onFirstLocalAudioFrame']) {
        if (await side.events.wait(is(type), 10000)) side.say('local-frame', `tavrix event ${type}`);
      }
    },
    addPeer(uid) { this.sdk.addRemoteUser(uid, true, true); },
    removePeer(uid) { this.sdk.removeRemoteUser(uid, 0); },
    leaveEvent: true,
    async firstRemoteFrame(side, uid) {
      const e = await side.events.wait(is('onFirstRemoteAudioFrame', (x) => Number(x.uid) === uid), 10000);
      return e && `tavrix event onFirstRemoteAudioFrame uid ${e.uid} (${e.elapsed} ms)`;
    },
    async stats(side, uid) {
      const e = await side.events.wait(is('RemoteVideoStats', (x) => Number(x.uid) === uid), 10000);
      return e && `tavrix event RemoteVideoStats arrive: uid ${e.uid}, ${e.width}x${e.height}; ` +
        'their summary comes at the end of the lesson';
    },
    drawsRemote: false,
  },
  tencent: {
    simulated: 'raised in this process by the live-room SDK stand-in',
    prepare() {
      this.sdk = require(process.env.TAVRIX_ILIVE_PROBE || path.join(testsDir, 'ilive_probe.node'));
    },
    lesson: (me) => ({ channelType: 2, roomId: me.room, lessonId: me.room, userId: me.uid,
      roleType: me.role, tencentSign: 'demo-signature' }),
    async joined(side) {
      const e = await side.events.wait(is('tencent join room succ'), 20000);
      return e && 'tavrix event tencent join room succ';
    },
    async localFrames(side) {
      side.tavrix.pushTencentStream();
      if (await side.events.wait(is('start push stream'), 10000)) {
        side.say('local-frame', 'pushTencentStream: tavrix event start push stream');
      }
    },
    addPeer(uid) { this.sdk.addRemoteMember(String(uid)); },
    removePeer(uid) { this.sdk.removeRemoteMember(String(uid)); },
    // A member's leaving reaches the channel only as that member's own room message.
    leaveEvent: false,
    // The channel reports no frames or statistics to JavaScript: the stand-in counts what its
    // render view drew for the member.
    async firstRemoteFrame(side, uid) {
      const drawn = () => this.sdk.renderedFrames(String(uid));
      return await until(() => drawn() > 0, 10000) &&
        `the stand-in's render view received ${drawn()} frame(s) of uid ${uid} (counted, not drawn)`;
    },
    async stats() { return null; },
    noStats: 'the Tencent channel reports no statistics to JavaScript',
    drawsRemote: false,
  },
  own: {
    simulated: '',
    prepare() {},
    // The signalling server decides when engines report statistics: devcloud's is told to ask
    // both for them once a second, as the maker's server does in a lesson.
    bothInRoom(say) {
      const control = process.env.DEMO_SIGNALLING_CONTROL;
      if (!control) return;
      fs.appendFileSync(control, `${JSON.stringify({ cmd: 'stateInterval', start: true, interval: 1000 })}\n`);
      say('stats-asked', 'devcloud\'s signalling asks both engines for statistics once a second');
    },
    lesson: (me) => ({ channelType: 4, roomId: me.room, lessonId: me.room, userId: me.uid,
      roleType: me.role, duration: 45 }),
    // The channel sends no join event of its own: its join shows in the addon's log.
    // What the log holds before an attempt to enter: only later lines count for it.
    mark(side) {
      side.before = { joins: logged(side.appdata, JOINED).length,
        published: logged(side.appdata, PUBLISHED).length, failed: logged(side.appdata, FAILED).length };
    },
    async joined(side) {
      return await until(() => logged(side.appdata, JOINED).length > side.before.joins, 30000) &&
        'the engine joined the room (Tavrix.log: "Join room successful.")';
    },
    async localFrames(side) {
      const published = () => logged(side.appdata, PUBLISHED).length > side.before.published;
      const failed = () => logged(side.appdata, FAILED)[side.before.failed];
      await until(() => published() || failed(), 30000);
      if (published()) {
        side.say('local-frame', 'the own stream is published to devcloud\'s media server');
      } else {
        const line = failed();
        throw new Error(`the own stream did not start${line ? ` (Tavrix.log: ${line.info.trim()})` : ''}`);
      }
    },
    addPeer() {},
    removePeer() {},
    leaveEvent: true,
    // Frames are drawn into the remote window: the first one that shows a picture.
    async firstRemoteFrame(side) {
      const id = await until(() => windowAt(side.layout.remote), 10000) && windowAt(side.layout.remote);
      if (!id) return null;
      return await until(() => colours(windowPixels(id)) > 8, 60000) &&
        'the other\'s video is drawn into the remote window';
    },
    // The statistics records of the addon's log (one a second once asked for): the latest of
    // the remote user's that knows its picture size.
    async stats(side, uid) {
      const stat = () => records(side.appdata, /^qvrtcChannel_RemoteVideoStats$/)
        .filter((x) => Number(x.uid) === uid && x.width > 0).pop();
      if (!await until(() => stat(), 15000)) return null;
      const e = stat();
      return `statistics arrive (Tavrix.log, once a second): uid ${e.uid}, ${e.width}x${e.height}; ` +
        'their summary comes at the end of the lesson';
    },
    drawsRemote: true,
  },
};

// One participant of the lesson: its addon, events, data folder and the places of its windows
// (classroom window, own video, the other's video).
// Where each participant's windows are: side by side on one screen of 1280x720 or more.
const LAYOUTS = {
  teacher: { classroom: { x: 0, y: 0, w: 480, h: 270, colour: 0x2a6fdb },
    local: { x: 500, y: 0, w: 320, h: 240 }, remote: { x: 840, y: 0, w: 320, h: 240 } },
  student: { classroom: { x: 0, y: 300, w: 480, h: 270, colour: 0x2fa84f },
    local: { x: 500, y: 300, w: 320, h: 240 }, remote: { x: 840, y: 300, w: 320, h: 240 } },
};

class Side {
  constructor({ part, tavrix, events, appdata, channelName, layout, say }) {
    Object.assign(this, { part, tavrix, events, appdata, channelName, layout, say });
    this.channel = channels[channelName];
  }

  // Loads the addon, hands it the one callback (the other participant's comings and goings go
  // to the timeline) and starts its module with this identity.
  static start({ part, appdata, channelName, layout, say, identity }) {
    const tavrix = require(addonPath);
    let side = null;
    const events = eventLog((e) => {
      if (e.MsgType === 'RemoteJoin') say('remote-join', `tavrix event RemoteJoin uid ${e.uid}`);
      if (e.MsgType === 'RemoteUseroff' && side) side.peerOff(Number(e.uid), `tavrix event RemoteUseroff uid ${e.uid}`);
    });
    tavrix.Interface(events);
    tavrix.InitModule(JSON.stringify(identity));
    side = new Side({ part, tavrix, events, appdata, channelName, layout, say });
    return side;
  }

  // Once in the lesson, every wait ends when the engine logs an error that ends it.
  watch() {
    const file = path.join(this.appdata, 'TavrixData/log/Tavrix.log');
    let from = 0;
    try { from = fs.statSync(file).size; } catch { /* not yet written */ }
    lessonEnded = () => {
      let text = '';
      try {
        const fd = fs.openSync(file, 'r');
        const size = fs.fstatSync(fd).size;
        if (size < from) from = 0; // rotated
        const buf = Buffer.alloc(size - from);
        fs.readSync(fd, buf, 0, buf.length, from);
        fs.closeSync(fd);
        text = buf.toString('utf8');
      } catch { return null; }
      for (const line of text.split('\n')) {
        let r;
        try { r = JSON.parse(line); } catch { continue; }
        const info = String(r.info || '');
        if (LESSON_ENDING.test(info)) return `the engine ended the lesson: ${info.trim()}`;
      }
      // Only whole lines are looked at once.
      from += Buffer.byteLength(text.slice(0, text.lastIndexOf('\n') + 1));
      return null;
    };
  }

  // The other participant has gone, said once however it was heard.
  peerOff(uid, how) {
    this.off = this.off || new Set();
    if (this.off.has(uid)) return;
    this.off.add(uid);
    this.say('remote-off', how);
  }

  // The lesson's statistics of each stream: median and range of what was measured.
  summary(peer) {
    const sums = [];
    const stream = (name, type, filter, fields) => {
      const rs = records(this.appdata, type).filter(filter);
      if (rs.length === 0) return;
      const parts = fields.map(([field, unit]) => {
        const s = spread(rs.map((r) => Number(r[field])));
        return s && `${unit} ${s}`;
      }).filter((x) => x);
      if (parts.length) sums.push(`${name} (${rs.length} samples): ${parts.join(', ')}`);
    };
    stream(`video of uid ${peer}`, /^(qvrtcChannel_)?RemoteVideoStats$/, (r) => Number(r.uid) === peer,
      [['receivedFrameRate', 'fps'], ['receivedBitrate', 'kbit/s'], ['delay', 'delay ms']]);
    stream('own video sent', /^(qvrtcChannel_)?LocalVideoStats$/, () => true,
      [['sentFrameRate', 'fps'], ['sentBitrate', 'kbit/s']]);
    stream('audio received', /^qvrtcChannel_rtcStatus$/, () => true, [['rxAudioKBitRate', 'kbit/s']]);
    if (sums.length) this.say('stats-summary', `statistics of the lesson: ${sums.join('; ')}`);
  }

  // The classroom window: a plain window of its own colour (on a display only).
  createClassroomWindow() {
    const c = this.layout.classroom;
    this.classroomWindow = xClient().createWindow(c.x, c.y, c.w, c.h, c.colour);
    if (!this.classroomWindow) throw new Error('no X display');
    this.tavrix.setClassRoomWinHandler(handle(this.classroomWindow));
    this.say('classroom-window', `the classroom window ${c.w}x${c.h} at ${c.x},${c.y}, ` +
      `colour #${c.colour.toString(16).padStart(6, '0')}`);
  }

  // Shows the own video window in its place and enters the room.
  async enter(me) {
    this.me = me;
    const { local } = this.layout;
    if (this.channel.mark) this.channel.mark(this);
    this.tavrix.showLocalVideo(handle(this.classroomWindow), me.uid,
      JSON.stringify({ x: local.x, y: local.y, w: local.w, h: local.h }));
    this.tavrix.EnterRoom(JSON.stringify(this.channel.lesson(me)));
    this.watch();
    this.say('enter-room', `EnterRoom over the ${this.channelName} channel as the ` +
      `${me.role === 0 ? 'teacher' : 'student'}, uid ${me.uid}, room ${me.room}`);
    if (me.tencentRoom) this.tavrix.OnTencentRoomCreate(me.tencentRoom);
    const joined = await this.channel.joined(this);
    if (!joined) throw new Error('the room was not joined');
    this.say('joined', `${joined}: in the room`);
    await this.channel.localFrames(this);
  }

  // The other participant is in the room: wait for it, show its video, its first frames and
  // statistics; save one of its frames where the channel draws them.
  async meet(peer, pictureFile) {
    if (this.channel.simulated) {
      this.channel.addPeer(peer);
      this.say('peer-simulated', `the other participant (uid ${peer}) has entered: ${this.channel.simulated}`);
    }
    const joined = await this.events.wait(is('RemoteJoin', (e) => Number(e.uid) === peer), 30000);
    if (!joined) throw new Error(`no RemoteJoin for uid ${peer}`);
    const { remote } = this.layout;
    this.tavrix.showRemoteVideoWin(remote.x, remote.y, remote.w, remote.h, peer);
    const first = await this.channel.firstRemoteFrame(this, peer);
    this.say(first ? 'first-remote-frame' : 'no-remote-frame', first || `no frame of uid ${peer} arrived`);
    if (first && this.channel.drawsRemote && pictureFile) {
      const id = windowAt(remote);
      if (id && grabWindow(id, pictureFile)) {
        this.say('remote-picture', `one frame of uid ${peer} saved as ${path.basename(pictureFile)}`);
      }
    }
    const stats = await this.channel.stats(this, peer);
    this.say(stats ? 'stats' : 'no-stats',
      stats || this.channel.noStats || `no statistics of uid ${peer} within 15 s`);
  }

  // The other participant has left the room.
  // Over the own channel the leave is in the addon's log (newer addons send no RemoteUseroff).
  async peerLeft(peer) {
    if (this.channel.simulated) this.channel.removePeer(peer);
    if (!this.channel.leaveEvent) return;
    const logLine = () => this.channelName === 'own' &&
      readLog(this.appdata).some((r) => leftLine(peer).test(String(r.info || '')));
    const heard = () => (this.off && this.off.has(peer)) || logLine();
    if (await until(heard, 15000) && !(this.off && this.off.has(peer))) {
      this.peerOff(peer, `the engine logged that uid ${peer} has left the room (Tavrix.log)`);
    }
  }

  leave() {
    lessonEnded = null;
    this.tavrix.LeaveRoom();
    this.say('left', 'LeaveRoom');
  }
}

module.exports = {
  root, build, addonPath, pause, until, spread, eventLog, is, readLog, xClient, grabWindow, listWindows,
  isViewable, handle, channels, Side, LAYOUTS,
};
