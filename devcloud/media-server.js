'use strict';
// The media server child of signalling.js: devcloud_media_server (an SFU on webrtcbin) spoken
// to in JSON lines on its stdin and stdout (see README-signalling.md).
const { spawn } = require('child_process');
const readline = require('readline');

class MediaServer {
  constructor(path, log, args = []) {
    this.log = log;
    this.pending = new Map(); // "stream/subscriber" -> callback(err, sdp)
    this.isReady = false;
    this.onReady = [];
    this.child = spawn(path, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    this.child.on('error', (e) => log({ event: 'mediaServerError', error: String(e) }));
    this.child.on('exit', (code) => {
      this.exited = true;
      log({ event: 'mediaServerExit', code });
      for (const cb of this.pending.values()) cb('media server ended');
      this.pending.clear();
      if (this.onClose) this.onClose();
    });
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => this.line(line));
  }

  static key(stream, subscriber) {
    return `${stream}/${subscriber === null || subscriber === undefined ? '' : subscriber}`;
  }

  line(line) {
    let m;
    try {
      m = JSON.parse(line);
    } catch {
      return;
    }
    if (m.event === 'ready') {
      this.isReady = true;
      for (const f of this.onReady.splice(0)) f();
      return;
    }
    if (m.event !== 'answer' && m.event !== 'failed') return;
    const k = MediaServer.key(m.stream, m.subscriber);
    const cb = this.pending.get(k);
    if (!cb) return;
    this.pending.delete(k);
    if (m.event === 'answer') cb(null, m.sdp);
    else cb(m.error || 'failed');
  }

  write(cmd) {
    if (!this.exited) this.child.stdin.write(JSON.stringify(cmd) + '\n');
  }

  ready(f) {
    if (this.isReady) f();
    else this.onReady.push(f);
  }

  // subscriber null: the publisher's own offer.
  offer(stream, subscriber, sdp, cb) {
    if (this.exited) return cb('media server ended');
    this.pending.set(MediaServer.key(stream, subscriber), cb);
    if (subscriber === null) this.write({ cmd: 'publish', stream, sdp });
    else this.write({ cmd: 'subscribe', stream, subscriber, sdp });
  }

  candidate(stream, subscriber, candidate, mline) {
    const c = { cmd: 'candidate', stream, candidate, mline };
    if (subscriber !== null) c.subscriber = subscriber;
    this.write(c);
  }

  unpublish(stream) {
    for (const k of [...this.pending.keys()]) if (k.startsWith(`${stream}/`)) this.pending.delete(k);
    this.write({ cmd: 'unpublish', stream });
  }

  unsubscribe(stream, subscriber) {
    this.pending.delete(MediaServer.key(stream, subscriber));
    this.write({ cmd: 'unsubscribe', stream, subscriber });
  }

  // Ends the child (it stops every pipeline when its input closes), then calls done; a child
  // that does not end in 5 s is killed.
  close(done) {
    if (this.exited) return done();
    this.onClose = done;
    const t = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    t.unref();
    this.child.stdin.end();
  }
}

module.exports = { MediaServer };
