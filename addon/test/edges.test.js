'use strict';
// The addon at its edges, in child processes of node: every way node ends, a fault that node
// handles itself, a real crash, "Close" reaching a connected Vantor, and the device check.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { addonPath, testAddonPath, probePath, privateDataDir } = require('./helpers');

const dir = privateDataDir();
const dumps = path.join(dir, 'TavrixData/dmp');

// Stand-ins: a classroom client of a name of our own (the crash filter ends it) and a process
// named Vantor, so the watchdog starts nothing.
const clientName = `EdgeClient${process.pid % 100000}`;
const settings = JSON.parse(fs.readFileSync(process.env.TAVRIX_SETTINGS, 'utf8'));
settings.clientProcessName = clientName;
fs.writeFileSync(process.env.TAVRIX_SETTINGS, JSON.stringify(settings));
function standIn(name) {
  const file = path.join(dir, name);
  if (!fs.existsSync(file)) fs.copyFileSync('/bin/sleep', file);
  fs.chmodSync(file, 0o755);
  const child = spawn(file, ['120'], { stdio: 'ignore' });
  child.ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal)));
  return child;
}
const vantor = standIn('Vantor');
test.after(() => vantor.kill('SIGKILL'));

function dumpFiles() {
  return fs.existsSync(dumps) ? fs.readdirSync(dumps) : [];
}

// Runs `script` in a child node; `onLine(line, child)` sees each line of its output.
function run(script, onLine = () => {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => {
      const before = out;
      out += d;
      for (const line of out.slice(before.lastIndexOf('\n') + 1).split('\n').slice(0, -1)) {
        onLine(line, child);
      }
    });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, out, err });
    });
  });
}

const start = `
const tavrix = require(${JSON.stringify(addonPath)});
tavrix.Interface(() => {});
tavrix.InitModule('{"mobile":"13800000000"}');
tavrix.sendVantor();
`;

test('every way node ends keeps node\'s own status, writes no dump and ends nothing', async () => {
  const endings = [
    { name: 'loop runs dry', script: `${start}`, status: 0 },
    { name: 'process.exit()', script: `${start} setTimeout(() => process.exit(3), 50);`, status: 3 },
    { name: 'uncaught exception',
      script: `${start} setTimeout(() => { throw new Error('boom'); }, 50);`, status: 1 },
    { name: 'SIGTERM', script: `${start} console.log('ready'); setInterval(() => {}, 1000);`,
      kill: 'SIGTERM', signal: 'SIGTERM' },
    { name: 'SIGINT', script: `${start} console.log('ready'); setInterval(() => {}, 1000);`,
      kill: 'SIGINT', signal: 'SIGINT' },
    { name: 'SIGTERM handled by process.exit()',
      script: `${start} process.on('SIGTERM', () => process.exit(4)); console.log('ready');
               setInterval(() => {}, 1000);`,
      kill: 'SIGTERM', status: 4 },
    // The addon belongs to the worker that used it first; when the worker ends, so do the
    // addon's threads, and the process goes on with the threads it had before.
    { name: 'a worker thread that loaded the addon ends',
      script: `
const { Worker } = require('node:worker_threads');
const threads = () => require('node:fs').readdirSync('/proc/self/task').length;
const spin = (code) => new Promise((resolve) => new Worker(code, { eval: true }).on('exit', resolve));
(async () => {
  await spin('1');
  const before = threads();
  await spin(${JSON.stringify(`${start} setTimeout(() => {}, 100);`)});
  await new Promise((resolve) => setTimeout(resolve, 100));
  console.log('threads', before, threads());
})();`,
      status: 0,
      check: (r) => {
        const [, before, after] = /threads (\d+) (\d+)/.exec(r.out);
        assert.strictEqual(after, before, r.out);
      } },
  ];
  const client = standIn(clientName);
  try {
    for (const e of endings) {
      const r = await run(e.script, (line, child) => {
        if (line === 'ready' && e.kill) child.kill(e.kill);
      });
      const what = `${e.name}: ${JSON.stringify(r)}`;
      assert.strictEqual(r.signal, e.signal || null, what);
      if (!e.signal) assert.strictEqual(r.status, e.status, what);
      assert.doesNotMatch(r.err, /terminate called|Aborted|core dumped/, what);
      assert.deepStrictEqual(dumpFiles(), [], what);
      assert.strictEqual(client.exitCode, null, what);
      assert.strictEqual(client.signalCode, null, what);
      if (e.check) e.check(r);
    }
  } finally {
    client.kill('SIGKILL');
  }
});

test('a WebAssembly trap that JavaScript catches is no crash; a real crash then writes one dump',
  async () => {
    const client = standIn(clientName);
    // (module (memory (import "m" "m") 1) (func (export "f") (param i32) (result i32)
    //   local.get 0 i32.load))
    const wasm = [0, 97, 115, 109, 1, 0, 0, 0, 1, 6, 1, 96, 1, 127, 1, 127, 2, 8, 1, 1, 109, 1,
      109, 2, 0, 1, 3, 2, 1, 0, 7, 5, 1, 1, 102, 0, 0, 10, 9, 1, 7, 0, 32, 0, 40, 2, 0, 11];
    const r = await run(`${start}
const probe = require(${JSON.stringify(probePath)});
const module = new WebAssembly.Module(new Uint8Array(${JSON.stringify(wasm)}));
const memory = new WebAssembly.Memory({ initial: 1 });
const load = new WebAssembly.Instance(module, { m: { m: memory } }).exports.f;
for (let i = 0; i < 3; i++) {
  try { load(1 << 30); } catch (e) { console.log('caught', e instanceof WebAssembly.RuntimeError); }
}
console.log('dumps', require('node:fs').readdirSync(${JSON.stringify(dumps)}).length);
console.log('client', ${JSON.stringify(clientName)});
probe.crash();
console.log('still here');`);
    assert.strictEqual(r.out.match(/caught true/g).length, 3, r.out + r.err);
    assert.match(r.out, /dumps 0\n/);
    assert.doesNotMatch(r.out, /still here/);
    assert.strictEqual(r.signal, 'SIGSEGV', JSON.stringify(r));
    const files = dumpFiles();
    assert.strictEqual(files.length, 1, files.join());
    assert.match(files[0], /^T_DMP_\d{14}_2\.2\.3\.dmp$/);
    assert.match(fs.readFileSync(path.join(dumps, files[0]), 'utf8'), /^TAVRIX-DUMP 1\nsignal: 11 SIGSEGV\n/);
    // The classroom client was ended by the filter.
    assert.strictEqual(await client.ended, 'SIGKILL');
    fs.rmSync(path.join(dumps, files[0]));
  });

test('SendClose delivers "Close" to a connected Vantor, 20 times out of 20', async () => {
  const runs = 20;
  const r = await run(`
const net = require('node:net');
const tavrix = require(${JSON.stringify(addonPath)});
const port = JSON.parse(require('node:fs').readFileSync(process.env.TAVRIX_SETTINGS)).linkPort;
tavrix.Interface(() => {});
tavrix.InitModule('{}');
// A link peer in Vantor's place: connects, collects the texts of its frames until it closes.
function peer() {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    const texts = [];
    let buf = Buffer.alloc(0);
    let connected;
    const ready = new Promise((r) => { connected = r; });
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      while (buf.length >= 4 && buf.length >= 4 + buf.readUInt32BE(0)) {
        texts.push(buf.subarray(4, 4 + buf.readUInt32BE(0)).toString());
        buf = buf.subarray(4 + buf.readUInt32BE(0));
        if (texts.length === 1) connected();
      }
    });
    sock.on('error', () => {});
    resolve({ ready, closed: new Promise((r) => sock.on('close', () => r(texts))) });
  });
}
(async () => {
  let delivered = 0;
  for (let i = 0; i < ${runs}; i++) {
    tavrix.sendVantor();  // makes the link server again after the last SendClose
    const p = await peer();
    await p.ready;        // connected: the queued "vantor" arrived
    tavrix.SendClose();
    const texts = await p.closed;
    if (texts.includes('{"MsgType": "Close"}')) delivered++;
    else console.log('missed', JSON.stringify(texts));
  }
  console.log('delivered', delivered);
})();`);
  assert.match(r.out, new RegExp(`delivered ${runs}\\n`), r.out + r.err);
  assert.strictEqual(r.status, 0, r.err);
});

test('SendClose stays bounded with no Vantor connected', async () => {
  const r = await run(`${start}
const t0 = Date.now();
tavrix.SendClose();
console.log('took', Date.now() - t0);`);
  assert.strictEqual(r.status, 0, r.err);
  // Without a peer nothing is waited for (the bound is for a connected one).
  assert.ok(Number(/took (\d+)/.exec(r.out)[1]) < 5000, r.out);
});

test('a device.ini naming devices that are absent gives "last_device_change"', async () => {
  fs.mkdirSync(path.join(dir, 'TavrixData'), { recursive: true });
  const ini = path.join(dir, 'TavrixData/device.ini');
  const event = (script) => run(`
const tavrix = require(${JSON.stringify(script.module)});
${script.before || ''}
tavrix.Interface((text) => {
  if (text.includes('last_device_change')) { console.log('event', text); process.exit(0); }
});
tavrix.InitModule('{}');
setTimeout(() => console.log('none'), 10000);`);

  // The shipped module reads the machine's own device lists: no such camera.
  fs.writeFileSync(ini, '[camera]\nname=No Such Camera 4711\n[mic]\nname=No Such Mic 4711\n' +
    '[speaker]\nname=No Such Speaker 4711\n');
  let r = await event({ module: addonPath });
  assert.match(r.out, /event \{"MsgType":"last_device_change","data":\["cam","mic","speaker"\]\}/, r.out + r.err);

  // With the WebRTC stand-in's simulated lists: the stored devices whose listed name occurs in
  // the stored one count as present, the absent camera alone is reported.
  const simulated = `const probe = require(${JSON.stringify(probePath)});
probe.attach(${JSON.stringify(testAddonPath)}); probe.simulatedDevices(1);`;
  fs.writeFileSync(ini, '[camera]\nname=No Such Camera 4711\n[mic]\nname=Simulated Microphone (2)\n' +
    '[speaker]\nname=Simulated Speaker\n');
  r = await event({ module: testAddonPath, before: simulated });
  assert.match(r.out, /event \{"MsgType":"last_device_change","data":\["cam"\]\}/, r.out + r.err);
  fs.rmSync(ini);
});
