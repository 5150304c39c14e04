'use strict';
// Stand-in of the maker's HTTPS services: those the addon calls (analytics record and batch
// record, core-configuration download, crash-dump upload) and those Vantor calls (server ping,
// client-IP look-up, action-data report, recording upload). Every request is recorded; a
// control API under /__control/ sets each route's status, delay, reply body and content type,
// can make a route hang up without answering, and can queue one-off behaviours that the next
// requests take in turn; it also lets a test wait for requests.
//
//   node https-services.js [--cert-dir DIR] [--cert server|other-server|wrong-host] [--port N]
//
// Prints one line {"port":N} once it listens (port 0, the default, picks a free one).
const https = require('https');
const fs = require('fs');
const path = require('path');

const ROUTES = {
  'POST /tracker/record': 'record',
  'POST /tracker/recordBatch': 'recordBatch',
  'GET /setting/sdk/config/obx-pc.json': 'config',
  'POST /api/client_log/uploadLog': 'uploadLog',
  'POST /api/load-balancing/ping': 'ping',
  'GET /qvGateway/client/ip': 'clientIp',
  'GET /acc': 'actionData',
  'POST /api/audio-event/push_audio2': 'uploadRecord',
};

const DEFAULT_CONFIG = {
  version: '2.2.3', join_room_time: 7, local_video_time: 7, local_audio_time: 3,
  remote_video_time: 3, remote_audio_time: 3, bad_cpu_value: 85, bad_cpu_count: 5,
  bad_network_value: 3, bad_network_count: 5, bad_local_video_value: 5,
  bad_local_video_count: 5, bad_remote_video_value: 5, bad_remote_video_count: 5,
};

function defaultBehaviour(route) {
  const body = {
    record: '{"code":"1"}',
    recordBatch: '{"code":"1"}',
    config: JSON.stringify(DEFAULT_CONFIG),
    uploadLog: '{"code":"1","data":"","message":"ok"}',
    ping: '{"code":"0","message":"pong"}',
    clientIp: '{"code":"0","data":{"clientIp":"127.0.0.1"}}',
    actionData: '{"code":"0"}',
    uploadRecord: '{"code":"1","data":"","message":"ok"}',
  }[route];
  // hangUp: the connection is closed without an answer (a failed transfer for the client).
  return { status: 200, delayMs: 0, body, contentType: 'application/json', hangUp: false };
}

// multipart/form-data -> [{name, filename, size, text}]
function parseMultipart(buffer, contentType) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType || '');
  if (!m) return [];
  const boundary = Buffer.from('--' + (m[1] || m[2]));
  const parts = [];
  let pos = buffer.indexOf(boundary);
  while (pos >= 0) {
    const start = pos + boundary.length;
    if (buffer.slice(start, start + 2).toString() === '--') break;
    const next = buffer.indexOf(boundary, start);
    if (next < 0) break;
    const chunk = buffer.slice(start + 2, next - 2);  // skip CRLF after boundary, before next
    const headerEnd = chunk.indexOf('\r\n\r\n');
    if (headerEnd >= 0) {
      const head = chunk.slice(0, headerEnd).toString();
      const data = chunk.slice(headerEnd + 4);
      const name = /name="([^"]*)"/i.exec(head);
      const filename = /filename="([^"]*)"/i.exec(head);
      parts.push({
        name: name ? name[1] : '',
        filename: filename ? filename[1] : null,
        size: data.length,
        // Large files (recordings) are kept as their digest only.
        text: data.length <= 65536 ? data.toString('utf8') : '',
        sha256: require('crypto').createHash('sha256').update(data).digest('hex'),
      });
    }
    pos = next;
  }
  return parts;
}

function createHttpsServices({ certDir, cert = 'server' }) {
  const behaviours = {};
  const queued = {};  // one-off behaviours, taken one per request before the standing one
  const received = {};
  const waiters = [];
  for (const route of Object.values(ROUTES)) {
    behaviours[route] = defaultBehaviour(route);
    queued[route] = [];
    received[route] = [];
  }

  function notify() {
    for (let i = waiters.length - 1; i >= 0; i--) {
      const w = waiters[i];
      if (received[w.route].length >= w.count) {
        waiters.splice(i, 1);
        clearTimeout(w.timer);
        w.done(true);
      }
    }
  }

  function reply(res, status, body, contentType = 'application/json') {
    res.writeHead(status, { 'Content-Type': contentType, 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  }

  function control(req, res, url, body) {
    const route = url.searchParams.get('route');
    if (url.pathname === '/__control/behaviour' && req.method === 'POST') {
      let wanted;
      try { wanted = JSON.parse(body.toString()); } catch { return reply(res, 400, '{"error":"json"}'); }
      if (!behaviours[wanted.route]) return reply(res, 404, '{"error":"route"}');
      // {"route", "sequence": [b1, b2, ...]} queues one-off behaviours; otherwise the standing
      // behaviour is replaced (and the queue emptied).
      if (Array.isArray(wanted.sequence)) {
        queued[wanted.route] = wanted.sequence.map((b) => ({ ...behaviours[wanted.route], ...b }));
      } else {
        behaviours[wanted.route] = { ...defaultBehaviour(wanted.route), ...wanted };
        queued[wanted.route] = [];
      }
      return reply(res, 200, '{"ok":true}');
    }
    if (url.pathname === '/__control/received' && req.method === 'GET') {
      if (!received[route]) return reply(res, 404, '{"error":"route"}');
      return reply(res, 200, JSON.stringify(received[route]));
    }
    if (url.pathname === '/__control/wait' && req.method === 'GET') {
      if (!received[route]) return reply(res, 404, '{"error":"route"}');
      const count = Number(url.searchParams.get('count') || 1);
      const timeoutMs = Number(url.searchParams.get('timeoutMs') || 5000);
      const done = (ok) => reply(res, 200, JSON.stringify({ ok, count: received[route].length }));
      if (received[route].length >= count) return done(true);
      const w = { route, count, done };
      w.timer = setTimeout(() => { waiters.splice(waiters.indexOf(w), 1); done(false); }, timeoutMs);
      waiters.push(w);
      return;
    }
    return reply(res, 404, '{"error":"control"}');
  }

  const server = https.createServer({
    key: fs.readFileSync(path.join(certDir, `${cert}-key.pem`)),
    cert: fs.readFileSync(path.join(certDir, `${cert}.pem`)),
  }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, 'https://localhost');
      if (url.pathname.startsWith('/__control/')) return control(req, res, url, body);
      const route = ROUTES[`${req.method} ${url.pathname}`];
      if (!route) return reply(res, 404, '{"code":"-1","message":"no such service"}');
      const ct = req.headers['content-type'] || '';
      received[route].push({
        method: req.method,
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        headers: req.headers,
        body: ct.startsWith('multipart/') ? '' : body.toString('utf8'),
        parts: ct.startsWith('multipart/') ? parseMultipart(body, ct) : [],
        at: Date.now(),
      });
      notify();
      const b = queued[route].length ? queued[route].shift() : behaviours[route];
      const send = () => {
        if (res.destroyed) return;
        if (b.hangUp) return req.socket.destroy();
        reply(res, b.status, b.body, b.contentType);
      };
      if (b.delayMs > 0) setTimeout(send, b.delayMs); else send();
    });
  });
  // In-process users (node tests) read and steer the same state as the control API.
  server.received = received;
  server.behaviours = behaviours;
  return server;
}

module.exports = { createHttpsServices, DEFAULT_CONFIG };

if (require.main === module) {
  const { option, certDirOption, listenAndAnnounce, endWithStdin } = require('./command-line');
  const args = process.argv.slice(2);
  const server = createHttpsServices({ certDir: certDirOption(args), cert: option(args, '--cert', 'server') });
  listenAndAnnounce(server, args);
  endWithStdin();
}
