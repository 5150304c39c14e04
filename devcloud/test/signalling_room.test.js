'use strict';
// signalling.js as a room server (no media server: offers get the fixed answer): a stream is
// listed or announced only once its publisher's offer is answered, and the operator can drop one
// subscriber's media.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const https = require('node:https');
const fs = require('node:fs');
const readline = require('node:readline');
const { spawn, spawnSync } = require('node:child_process');
const WebSocket = require('ws');

const root = path.resolve(__dirname, '../..');
const caDir = path.join(process.env.TAVRIX_BUILD_DIR || path.join(root, 'build'), 'test-ca');
spawnSync(path.join(root, 'scripts/make-test-ca'), [caDir]);
const ca = fs.readFileSync(path.join(caDir, 'ca.pem'));
const BOUND = 30000;

// Polls a list until pred holds for it (bounded).
async function until(what, pred, list) {
  const end = Date.now() + BOUND;
  while (Date.now() < end) {
    const hit = list.find(pred);
    if (hit) return hit;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}: ${JSON.stringify(list)}`);
}

async function server() {
  const child = spawn(process.execPath, [path.join(root, 'devcloud/signalling.js'),
    '--cert', path.join(caDir, 'server.pem'), '--key', path.join(caDir, 'server-key.pem'), '--port', '0'],
  { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  readline.createInterface({ input: child.stdout }).on('line', (l) => lines.push(JSON.parse(l)));
  test.after(() => child.stdin.end());
  const { port } = await until('listening', (l) => l.event === 'listening', lines);
  const command = (c) => child.stdin.write(JSON.stringify(c) + '\n');
  return { port, lines, command };
}

function token(port, room, uid) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port, path: '/token', method: 'POST', ca,
      headers: { 'Content-Type': 'application/json' } }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve(JSON.parse(body).token));
    });
    req.on('error', reject);
    req.end(JSON.stringify({ room, uid, user: `u${uid}`, role: 'presenter' }));
  });
}

// A member of `room` with its received messages; joined once joinRoomSuccess is in.
async function member(port, room, uid) {
  const t = await token(port, room, uid);
  const ws = new WebSocket(`wss://127.0.0.1:${port}/signalling?token=${t}`, { ca });
  const got = [];
  ws.on('message', (m) => got.push(JSON.parse(m.toString())));
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  test.after(() => ws.terminate());
  const send = (m) => ws.send(JSON.stringify(m));
  send({ type: 'joinRoom', token: t, duration: 45 });
  const joined = await until('joinRoomSuccess', (m) => m.type === 'joinRoomSuccess', got);
  return { uid, got, send, joined };
}

test('a stream is listed and announced only once its publisher\'s offer is answered', async () => {
  const { port } = await server();
  const a = await member(port, 'r1', 1);
  a.send({ type: 'publish', uid: 1 });
  const { streamId } = await until('published', (m) => m.type === 'published', a.got);

  // Joined between publish and offer: the stream is not listed and cannot be subscribed.
  const b = await member(port, 'r1', 2);
  assert.deepStrictEqual(b.joined.streams, []);
  b.send({ type: 'subscribe', streamId });
  const refused = await until('error', (m) => m.type === 'error', b.got);
  assert.strictEqual(refused.errorType, 5);

  // The offer answered: b hears of the stream and can subscribe; a later joiner finds it listed.
  a.send({ type: 'offer', streamId, sdp: 'v=0\r\n' });
  await until('ready', (m) => m.type === 'ready' && m.kind === 16, a.got);
  const added = await until('addStream', (m) => m.type === 'addStream', b.got);
  assert.deepStrictEqual([added.streamId, added.uid], [streamId, 1]);
  b.send({ type: 'subscribe', streamId });
  await until('subscribed', (m) => m.type === 'subscribed', b.got);
  const c = await member(port, 'r1', 3);
  assert.deepStrictEqual(c.joined.streams, [{ streamId, uid: 1 }]);
  // Announced once only, and never to the publisher.
  a.send({ type: 'offer', streamId, sdp: 'v=0\r\n' });
  await until('second ready', (m) => m.type === 'ready' && a.got.filter((x) => x.type === 'ready').length === 2, a.got);
  assert.strictEqual(b.got.filter((m) => m.type === 'addStream').length, 1);
  assert.ok(!a.got.some((m) => m.type === 'addStream'));
});

test('dropMedia names the publisher\'s streams it ended for the subscriber', async () => {
  const { port, lines, command } = await server();
  const a = await member(port, 'r2', 1);
  a.send({ type: 'publish', uid: 1 });
  const { streamId } = await until('published', (m) => m.type === 'published', a.got);
  command({ cmd: 'dropMedia', room: 'r2', uid: 1, subscriber: 2 });
  command({ cmd: 'dropMedia', room: 'nowhere', uid: 1, subscriber: 2 });
  const dropped = lines.filter.bind(lines);
  await until('both done', () => dropped((l) => l.event === 'done' && l.cmd === 'dropMedia').length === 2, lines);
  assert.deepStrictEqual(dropped((l) => l.event === 'mediaDropped'), [
    { event: 'mediaDropped', room: 'r2', uid: 1, subscriber: 2, streams: [streamId] },
    { event: 'mediaDropped', room: 'nowhere', uid: 1, subscriber: 2, streams: [] },
  ]);
});
