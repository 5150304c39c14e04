#!/usr/bin/env node
// Token service and media-server signalling for the own RTC engine (protocol in
// README-signalling.md). HTTPS and WSS on one port.
//
//   node signalling.js --cert server.pem --key server-key.pem [--port 0] [--media-server PATH]
//       [--hold-ms MS]
//
// With --media-server, offers are answered by that media server (devcloud_media_server, an SFU
// on webrtcbin, run as a child); without it, by a fixed answer that carries no media.
//
// Prints JSON lines on stdout: {"event":"listening","port":N} first, then one line per
// message received ({"event":"message","msg":{...}}), per connection opened or closed. Reads
// JSON-line commands on stdin (see README-signalling.md); stdin closing ends the server.
'use strict';

const fs = require('fs');
const https = require('https');
const crypto = require('crypto');
const readline = require('readline');
const { WebSocketServer } = require('ws');
const { MediaServer } = require('./media-server');

function arg(name, def) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : def;
}

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

const tokens = new Map();   // token -> join data from the token request
const rooms = new Map();    // room name -> { key, members: Map uid -> member, streams: Map id -> stream }
let nextStreamId = 1000;
const mediaServerPath = arg('media-server', '');
const holdMs = arg('hold-ms', '');
const media = mediaServerPath
  ? new MediaServer(mediaServerPath, emit, holdMs ? ['--hold-ms', holdMs] : []) : null;
const control = {
  refuseToken: false,
  stallToken: false,
  refuseConnections: false,
  refuseJoin: false,
  stallJoin: false,
  silentLeave: false,
};

function room(name) {
  if (!rooms.has(name)) {
    rooms.set(name, { key: crypto.randomBytes(8).toString('hex'), members: new Map(), streams: new Map() });
  }
  return rooms.get(name);
}

function send(ws, msg) {
  if (ws && ws.readyState === ws.OPEN) ws.send(JSON.stringify(msg));
}

function broadcast(r, msg, exceptUid) {
  for (const [uid, m] of r.members) if (uid !== exceptUid) send(m.ws, msg);
}

function answerSdp(streamId) {
  return `v=0\r\no=- ${streamId} 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n` +
    'm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video\r\n';
}

function removeStream(r, id) {
  const s = r.streams.get(id);
  if (!s) return;
  r.streams.delete(id);
  if (media) media.unpublish(id);
  broadcast(r, { type: 'removeStream', streamId: id, uid: s.uid }, s.uid);
}

function handleToken(req, res) {
  let body = '';
  req.on('data', (c) => {
    body += c;
    if (body.length > 65536) req.destroy();
  });
  req.on('end', () => {
    if (control.stallToken) {
      emit({ event: 'tokenStalled' }); // never answered: the client's time-out ends it
      return;
    }
    let data;
    try {
      data = JSON.parse(body);
    } catch {
      res.writeHead(400).end();
      return;
    }
    emit({ event: 'token', request: data });
    if (control.refuseToken || typeof data.room !== 'string' || !data.room) {
      res.writeHead(403, { 'Content-Type': 'application/json' }).end('{"error":"refused"}');
      return;
    }
    const token = crypto.randomBytes(16).toString('hex');
    tokens.set(token, data);
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ token }));
  });
}

const server = https.createServer(
  { cert: fs.readFileSync(arg('cert')), key: fs.readFileSync(arg('key')) },
  (req, res) => {
    if (req.method === 'POST' && req.url === '/token') return handleToken(req, res);
    res.writeHead(404).end();
  });

const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'https://localhost');
  const token = url.searchParams.get('token');
  if (url.pathname !== '/signalling' || control.refuseConnections || !tokens.has(token)) {
    socket.write('HTTP/1.1 403 Forbidden\r\n\r\n');
    socket.destroy();
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.token = token;
    emit({ event: 'open' });
    ws.on('message', (raw) => onMessage(ws, raw));
    ws.on('close', () => onClose(ws));
  });
});

function memberOf(ws) {
  const data = tokens.get(ws.token);
  if (!data) return {};
  const r = rooms.get(data.room);
  return { data, r, uid: data.uid };
}

function onMessage(ws, raw) {
  let msg;
  try {
    msg = JSON.parse(raw.toString());
  } catch {
    return;
  }
  emit({ event: 'message', msg: 'token' in msg ? { ...msg, token: '***' } : msg }); // tokens never reach a log
  const data = tokens.get(ws.token);
  if (!data) return;
  switch (msg.type) {
    case 'joinRoom': {
      if (msg.token !== ws.token) return send(ws, { type: 'error', errorType: 13, errorInfo: 'token mismatch' });
      if (control.refuseJoin) return send(ws, { type: 'error', errorType: 6, errorInfo: 'join refused' });
      if (control.stallJoin) return undefined;
      const r = room(data.room);
      r.members.set(data.uid, { ws, subs: new Map() });
      // Only streams a subscriber can take now: one still waiting for its publisher's answer is
      // announced with addStream once it is ready (this member is in the room by then).
      const streams = [...r.streams.entries()].filter(([, s]) => s.ready)
        .map(([id, s]) => ({ streamId: id, uid: s.uid }));
      send(ws, { type: 'joinRoomSuccess', roomId: data.room, roomKey: r.key, streams });
      break;
    }
    case 'resume': {
      if (!msg.roomKey) break;  // reconnected before the room was joined: the join follows
      const r = rooms.get(data.room);
      if (!r || msg.roomKey !== r.key) return send(ws, { type: 'error', errorType: 6, errorInfo: 'unknown room key' });
      const m = r.members.get(data.uid);
      if (m) m.ws = ws;
      else r.members.set(data.uid, { ws, subs: new Map() });
      break;
    }
    case 'publish': {
      const { r, uid } = memberOf(ws);
      if (!r || msg.uid !== uid) return send(ws, { type: 'error', errorType: 4, errorInfo: 'publish refused' });
      const id = nextStreamId++;
      r.streams.set(id, { uid, ready: false });
      send(ws, { type: 'published', streamId: id });
      send(ws, { type: 'started', kind: 16, streamId: id, uid });
      break;
    }
    case 'subscribe': {
      const { r } = memberOf(ws);
      const s = r && r.streams.get(msg.streamId);
      if (!s || !s.ready) return send(ws, { type: 'error', errorType: 5, errorInfo: 'no such stream' });
      const m = r.members.get(memberOf(ws).uid);
      if (m) m.subs.set(msg.streamId, true);
      send(ws, { type: 'subscribed' });
      send(ws, { type: 'started', kind: 17, streamId: msg.streamId, uid: s.uid });
      break;
    }
    case 'offer': {
      const { r, uid } = memberOf(ws);
      const s = r && r.streams.get(msg.streamId);
      if (!s) return send(ws, { type: 'error', errorType: 4, errorInfo: 'offer for unknown stream' });
      const own = s.uid === uid;
      const answered = (sdp) => {
        const to = (r.members.get(uid) || { ws }).ws;
        send(to, { type: 'answer', uid: s.uid, sdpType: 'answer', sdp });
        send(to, { type: 'ready', kind: own ? 16 : 17, streamId: msg.streamId, uid: s.uid });
        if (own && !s.ready && r.streams.has(msg.streamId)) {
          s.ready = true;
          broadcast(r, { type: 'addStream', streamId: msg.streamId, uid }, uid);
        }
      };
      if (!media) {
        answered(answerSdp(msg.streamId));
      } else {
        media.offer(msg.streamId, own ? null : uid, String(msg.sdp || ''), (err, sdp) => {
          if (err) {
            const to = (r.members.get(uid) || { ws }).ws;
            return send(to, { type: 'error', errorType: own ? 9 : 10, errorInfo: err });
          }
          answered(sdp);
        });
      }
      break;
    }
    case 'candidate': {
      const { r, uid } = memberOf(ws);
      const s = r && r.streams.get(msg.streamId);
      if (media && s) {
        media.candidate(msg.streamId, s.uid === uid ? null : uid, String(msg.candidate || ''),
          Number(msg.sdpMLineIndex) || 0);
      }
      break;
    }
    case 'unpublish': {
      const { r } = memberOf(ws);
      if (r && r.streams.has(msg.streamId)) {
        removeStream(r, msg.streamId);
        send(ws, { type: 'unpublished', streamId: msg.streamId });
      }
      break;
    }
    case 'unsubscribe': {
      const { r, uid } = memberOf(ws);
      const m = r && r.members.get(uid);
      if (m) m.subs.delete(msg.streamId);
      if (media) media.unsubscribe(msg.streamId, uid);
      send(ws, { type: 'unsubscribed', streamId: msg.streamId });
      break;
    }
    case 'mute': {
      const { r, uid } = memberOf(ws);
      if (r) broadcast(r, { type: 'muted', audio: msg.audio, video: msg.video, extra: msg.extra, uid,
        streamId: msg.streamId, kind: msg.kind }, uid);
      break;
    }
    case 'leave': {
      const { r, uid } = memberOf(ws);
      if (r) {
        for (const [id, s] of [...r.streams]) if (s.uid === uid) removeStream(r, id);
        const m = r.members.get(uid);
        if (m && media) for (const id of m.subs.keys()) media.unsubscribe(id, uid);
        r.members.delete(uid);
      }
      if (!control.silentLeave) send(ws, { type: 'leaveRoomSuccess' });
      ws.close(1000, 'left');
      break;
    }
    default:
      break; // joinCompleted, state, session, passThrough: recorded only
  }
}

function onClose(ws) {
  emit({ event: 'close' });
}

function command(c) {
  switch (c.cmd) {
    case 'set':
      for (const k of Object.keys(control)) if (k in c) control[k] = !!c[k];
      break;
    case 'addStream': {
      const r = room(c.room);
      const id = nextStreamId++;
      r.streams.set(id, { uid: c.uid, ready: true });
      broadcast(r, { type: 'addStream', streamId: id, uid: c.uid }, c.uid);
      emit({ event: 'streamAdded', streamId: id, uid: c.uid });
      break;
    }
    case 'removeStream': {
      const r = rooms.get(c.room);
      if (r) for (const [id, s] of [...r.streams]) if (s.uid === c.uid) removeStream(r, id);
      break;
    }
    case 'dropMedia': {
      // One subscriber's media of one publisher ends at the media server; signalling stays as it
      // was, so the subscriber sees only its media path go.
      const r = rooms.get(c.room);
      const streams = [];
      if (r) {
        for (const [id, s] of r.streams) {
          if (s.uid !== c.uid) continue;
          streams.push(id);
          if (media) media.unsubscribe(id, c.subscriber);
        }
      }
      emit({ event: 'mediaDropped', room: c.room, uid: c.uid, subscriber: c.subscriber, streams });
      break;
    }
    case 'drop':
      for (const ws of wss.clients) ws.terminate();
      break;
    case 'error':
      for (const ws of wss.clients) send(ws, { type: 'error', errorType: c.errorType, errorInfo: c.errorInfo || '' });
      break;
    case 'stateInterval':
      for (const ws of wss.clients) send(ws, { type: 'stateInterval', start: !!c.start, interval: c.interval });
      break;
    case 'mute':
      for (const ws of wss.clients) send(ws, { type: 'muted', audio: c.audio, video: c.video, extra: c.extra || 0,
        uid: c.uid, streamId: c.streamId || 0, kind: c.kind });
      break;
    case 'push': {
      // Frames of a hostile server: `msg` (an object, or `text` sent as it stands) `count`
      // times; `vary` names a member of `msg` raised by one for each copy.
      const count = Math.max(1, Number(c.count) || 1);
      for (let i = 0; i < count; ++i) {
        let frame = c.text;
        if (frame === undefined) {
          const m = Object.assign({}, c.msg);
          if (c.vary) m[c.vary] = (Number(m[c.vary]) || 0) + i;
          frame = JSON.stringify(m);
        }
        for (const ws of wss.clients) if (ws.readyState === ws.OPEN) ws.send(frame);
      }
      break;
    }
    default:
      break;
  }
  emit({ event: 'done', cmd: c.cmd });
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  try {
    command(JSON.parse(line));
  } catch (e) {
    emit({ event: 'badCommand', error: String(e) });
  }
}).on('close', () => {
  if (media) media.close(() => process.exit(0));
  else process.exit(0);
});

function listen() {
  server.listen(Number(arg('port', '0')), '127.0.0.1', () => emit({ event: 'listening', port: server.address().port }));
}
if (media) media.ready(listen);
else listen();
