'use strict';
// devcloud's object store: append objects over HTTPS, path style (/<bucket>/<key>).
//   HEAD /<bucket>/<key>                      200 with x-oss-object-type and
//                                             x-oss-next-append-position, or 404
//   POST /<bucket>/<key>?append&position=N    appends the body at N (N must equal the length;
//                                             409 PositionNotEqualToLength otherwise, 409
//                                             ObjectNotAppendable for a normal object)
// Every request must carry Date and Authorization "OSS <id>:<base64 HMAC-SHA1>" over
// VERB, Content-MD5, Content-Type, Date, the x-oss- headers and the resource; a wrong one gets
// 403 SignatureDoesNotMatch. Errors are XML <Error><Code/><Message/></Error>.
// Run alone it prints {"port":N} and takes JSON-line commands on stdin:
//   {"cmd":"putNormal","key":k,"body":b}   a non-appendable object
//   {"cmd":"delay","ms":n}                 holds every reply n ms
//   {"cmd":"dump"}                         prints {"objects":{key:{type,body}},"log":[...]}
const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const readline = require('node:readline');

function signature(secret, req, resource) {
  const h = req.headers;
  const ossHeaders = Object.keys(h).filter((k) => k.startsWith('x-oss-')).sort()
    .map((k) => `${k}:${String(h[k]).trim()}\n`).join('');
  const text = `${req.method}\n${h['content-md5'] || ''}\n${h['content-type'] || ''}\n` +
    `${h.date || ''}\n${ossHeaders}${resource}`;
  return crypto.createHmac('sha1', secret).update(text, 'utf8').digest('base64');
}

function createObjectStore({ certDir, bucket, accessKeyId, accessKeySecret }) {
  const objects = new Map();  // key -> { type, body: Buffer }
  const log = [];  // { method, key, position, status, code }
  const state = { delayMs: 0 };
  const server = https.createServer({
    key: fs.readFileSync(path.join(certDir, 'server-key.pem')),
    cert: fs.readFileSync(path.join(certDir, 'server.pem')),
  }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, 'https://localhost');
      const parts = url.pathname.split('/');
      const reqBucket = decodeURIComponent(parts[1] || '');
      const key = decodeURIComponent(parts.slice(2).join('/'));
      const sub = [];
      if (url.searchParams.has('append')) sub.push('append');
      if (url.searchParams.has('position')) sub.push(`position=${url.searchParams.get('position')}`);
      const resource = `/${reqBucket}/${key}${sub.length ? '?' + sub.join('&') : ''}`;
      const entry = { method: req.method, key, position: url.searchParams.get('position') };
      const send = (status, headers, text) => {
        entry.status = status;
        log.push(entry);
        const go = () => {
          if (res.destroyed) return;
          res.writeHead(status, headers);
          res.end(text || '');
        };
        if (state.delayMs > 0) setTimeout(go, state.delayMs); else go();
      };
      const error = (status, code, message, extra = {}) => {
        entry.code = code;
        send(status, { 'content-type': 'application/xml', ...extra }, req.method === 'HEAD' ? '' :
          `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code>` +
          `<Message>${message}</Message></Error>`);
      };
      const auth = String(req.headers.authorization || '');
      const date = Date.parse(req.headers.date || '');
      const expected = `OSS ${accessKeyId}:${signature(accessKeySecret, req, resource)}`;
      const given = Buffer.from(auth);
      const want = Buffer.from(expected);
      if (given.length !== want.length || !crypto.timingSafeEqual(given, want)) {
        return error(403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match');
      }
      if (!Number.isFinite(date) || Math.abs(Date.now() - date) > 15 * 60 * 1000) {
        return error(403, 'RequestTimeTooSkewed', 'The difference between the request time and the server time is too large');
      }
      if (reqBucket !== bucket) return error(404, 'NoSuchBucket', 'The specified bucket does not exist');
      const obj = objects.get(key);
      if (req.method === 'HEAD') {
        if (!obj) return error(404, 'NoSuchKey', 'The specified key does not exist');
        return send(200, {
          'x-oss-object-type': obj.type,
          ...(obj.type === 'Appendable' ? { 'x-oss-next-append-position': String(obj.body.length) } : {}),
          'content-length': String(obj.body.length),
        });
      }
      if (req.method === 'POST' && url.searchParams.has('append')) {
        const position = Number(url.searchParams.get('position'));
        if (obj && obj.type !== 'Appendable') {
          return error(409, 'ObjectNotAppendable', 'The object is not appendable');
        }
        const length = obj ? obj.body.length : 0;
        if (!Number.isInteger(position) || position !== length) {
          return error(409, 'PositionNotEqualToLength', 'Position is not equal to file length',
            { 'x-oss-next-append-position': String(length) });
        }
        objects.set(key, { type: 'Appendable', body: Buffer.concat([obj ? obj.body : Buffer.alloc(0), body]) });
        return send(200, { 'x-oss-next-append-position': String(length + body.length) });
      }
      return error(405, 'MethodNotAllowed', 'The specified method is not allowed');
    });
  });
  server.objects = objects;
  server.log = log;
  server.putNormal = (key, body) => objects.set(key, { type: 'Normal', body: Buffer.from(body) });
  server.setDelay = (ms) => { state.delayMs = ms; };
  return server;
}

module.exports = { createObjectStore, signature };

if (require.main === module) {
  const { option, certDirOption, listenAndAnnounce, endWithStdin } = require('./command-line');
  const args = process.argv.slice(2);
  const server = createObjectStore({
    certDir: certDirOption(args),
    bucket: option(args, '--bucket', 'qv-client'),
    accessKeyId: option(args, '--access-key-id', ''),
    accessKeySecret: option(args, '--access-key-secret', ''),
  });
  listenAndAnnounce(server, args);
  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    let c;
    try { c = JSON.parse(line); } catch { return; }
    if (c.cmd === 'putNormal') server.putNormal(c.key, c.body || '');
    else if (c.cmd === 'delay') server.setDelay(Number(c.ms) || 0);
    if (c.cmd === 'dump' || c.cmd === 'putNormal' || c.cmd === 'delay') {
      const objs = {};
      for (const [k, v] of server.objects) objs[k] = { type: v.type, body: v.body.toString('utf8') };
      process.stdout.write(JSON.stringify({ objects: objs, log: server.log }) + '\n');
    }
  });
  endWithStdin();
}
