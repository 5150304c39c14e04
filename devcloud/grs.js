#!/usr/bin/env node
// Server selection over socket.io 4 (wss): the engine authenticates with "token", sends its
// node measurements with "sendTestResult" and is pushed "decisionAddress" with the signalling
// server it should use. The network-performance library asks for the media-server list with
// "serverList" (acknowledged with one array of server URLs) and measures them itself.
//
//   node grs.js --cert server.pem --key server-key.pem [--port 0] [--decision URL]
//               [--grs-key TEXT] [--ping-interval MS] [--ping-timeout MS]
//               [--servers URL,URL,...]   (default: this service's own https address)
//
// Prints JSON lines on stdout: {"event":"listening","port":N} first, then {"event":"connect"},
// {"event":"disconnect","reason":...}, and {"event":"token"|"sendTestResult"|"serverList",
// "payload":...} per request received. Reads JSON-line commands on stdin, each answered with
// {"event":"done","cmd":...}:
//   {"cmd":"set", ...}  any of
//       tokenAck, resultAck: "ok" (one text), "fail" (null and an error text), "number" (an
//                            acknowledgement of another form), "none" (never acknowledged)
//       serverListAck:      the same forms, "ok" answering with the servers
//       servers:            the media-server URLs of the list
//       decision:           the URL pushed after the test results; null pushes nothing
//       decisionForm:       "object" ({"url": decision}), "noUrl" ({}), "text" (a bare text)
//       decisionEarly:      push the decision as soon as a client connects, before its token
//       refuse:             refuse new connections during the handshake
//   {"cmd":"drop"}     cuts every connection without a close handshake
//   {"cmd":"silence"}  stops pinging, answering and pushing on every open connection
//   {"cmd":"push", "url": ...}  pushes a decision to every connected client now
// Closing stdin ends the server.
'use strict';

const fs = require('fs');
const https = require('https');
const readline = require('readline');
const { Server } = require('socket.io');

function arg(name, def) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : def;
}

function out(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

const control = {
  tokenAck: 'ok',
  resultAck: 'ok',
  decision: arg('decision', 'https://127.0.0.1:1'),
  decisionForm: 'object',
  decisionEarly: false,
  refuse: false,
  serverListAck: 'ok',
  servers: arg('servers') ? arg('servers').split(',').filter((u) => u) : null,
};
const grsKey = arg('grs-key', '');
const silenced = new WeakSet();

const httpsServer = https.createServer({
  cert: fs.readFileSync(arg('cert')),
  key: fs.readFileSync(arg('key')),
});
const io = new Server(httpsServer, {
  transports: ['websocket'],
  pingInterval: Number(arg('ping-interval', 25000)),
  pingTimeout: Number(arg('ping-timeout', 20000)),
  allowRequest: (req, cb) => cb(null, !control.refuse),
});

function acknowledge(mode, ack, what, answer = `${what} ok`) {
  if (typeof ack !== 'function') return;
  switch (mode) {
    case 'ok': ack(answer); break;
    case 'fail': ack(null, `${what} refused`); break;
    case 'number': ack(42); break;
    default: break;  // "none": never acknowledged
  }
}

function pushDecision(socket, url) {
  if (silenced.has(socket)) return;
  if (url === null || url === undefined) return;
  if (control.decisionForm === 'noUrl') socket.emit('decisionAddress', {});
  else if (control.decisionForm === 'text') socket.emit('decisionAddress', url);
  else socket.emit('decisionAddress', { url });
}

io.on('connection', (socket) => {
  out({ event: 'connect' });
  socket.on('disconnect', (reason) => out({ event: 'disconnect', reason }));
  let authenticated = false;
  socket.on('token', (payload, ack) => {
    out({ event: 'token', payload });
    if (silenced.has(socket)) return;
    if (grsKey && (!payload || payload.key !== grsKey)) {
      acknowledge('fail', ack, 'token');
      return;
    }
    authenticated = control.tokenAck === 'ok';
    acknowledge(control.tokenAck, ack, 'token');
  });
  socket.on('sendTestResult', (payload, ack) => {
    out({ event: 'sendTestResult', payload });
    if (silenced.has(socket)) return;
    if (!authenticated) {
      acknowledge('fail', ack, 'sendTestResult');
      return;
    }
    acknowledge(control.resultAck, ack, 'sendTestResult');
    if (control.resultAck === 'ok') pushDecision(socket, control.decision);
  });
  socket.on('serverList', (payload, ack) => {
    out({ event: 'serverList', payload });
    if (silenced.has(socket)) return;
    const servers = control.servers || [`https://127.0.0.1:${httpsServer.address().port}`];
    acknowledge(control.serverListAck, ack, 'serverList', servers);
  });
  if (control.decisionEarly) pushDecision(socket, control.decision);
});

function command(c) {
  switch (c.cmd) {
    case 'set':
      for (const k of Object.keys(control)) if (k in c) control[k] = c[k];
      break;
    case 'drop':
      for (const [, s] of io.of('/').sockets) s.request.socket.destroy();
      break;
    case 'silence':
      for (const [, s] of io.of('/').sockets) {
        silenced.add(s);
        const conn = s.conn;
        conn.schedulePing = () => {};
        clearTimeout(conn.pingIntervalTimer);
        clearTimeout(conn.pingTimeoutTimer);
      }
      break;
    case 'push':
      for (const [, s] of io.of('/').sockets) pushDecision(s, c.url);
      break;
    default:
      break;
  }
  out({ event: 'done', cmd: c.cmd });
}

httpsServer.listen(Number(arg('port', 0)), '127.0.0.1', () => {
  out({ event: 'listening', port: httpsServer.address().port });
});

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let c;
  try {
    c = JSON.parse(line);
  } catch {
    return;
  }
  command(c);
});
rl.on('close', () => process.exit(0));
