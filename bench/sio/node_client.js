#!/usr/bin/env node
// The reference: npm socket.io-client doing the benchmark's exchange. Prints one JSON line:
// {"connect":[ms...],"close":[ms...]}.
//   node node_client.js URL CA_FILE ROUNDS
'use strict';
const path = require('path');
const fs = require('fs');
const { io } = require(path.join(__dirname, '../../devcloud/node_modules/socket.io-client'));

const [url, caFile, roundsText] = process.argv.slice(2);
const ca = fs.readFileSync(caFile);
const rounds = Number(roundsText);
const connect = [];
const close = [];

function round() {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const socket = io(url, { transports: ['websocket'], ca, reconnection: false, forceNew: true });
    socket.on('connect_error', reject);
    socket.on('connect', () => {
      socket.emit('token', { lessonId: 'bench', uid: 1 }, () => {
        connect.push(Number(process.hrtime.bigint() - t0) / 1e6);
        const engine = socket.io.engine;
        const t1 = process.hrtime.bigint();
        engine.on('close', () => {
          close.push(Number(process.hrtime.bigint() - t1) / 1e6);
          resolve();
        });
        socket.close();
      });
    });
  });
}

(async () => {
  for (let i = 0; i < rounds; ++i) await round();
  process.stdout.write(JSON.stringify({ connect, close }) + '\n');
})().catch((e) => {
  process.stderr.write(`${e}\n`);
  process.exit(1);
});
