'use strict';
// scripts/demo refuses wrong arguments before it starts anything: one line that says what is
// wrong, the usage, status 2; no work folder, no output folder, no timeline.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const source = process.env.TAVRIX_SOURCE_DIR || path.resolve(__dirname, '../..');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrix-demo-args-'));
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
const at = (...p) => path.join(scratch, ...p);

// What a build folder must hold for each channel (empty files stand in for the programs).
const BUILT = ['bin/tavrix.node', 'bin/Vantor', 'bin/libClipwell.so', 'bin/libqvlibclient.so',
  'bin/libqvlibface.so', 'bin/libpeerconnection_dll.so', 'bin/libqvlibwebsocket.so',
  'bin/libqvlibNetPerf.so', 'bin/libnama.so', 'bin/libagora_rtc_sdk.so', 'bin/libiLiveSDK.so',
  'bin/libRobotUsbWrapper.so', 'bin/libQVTablet.so', 'bin/devcloud_media_server',
  'tests/tavrix_probe.node', 'bin/devcloud_kafka_cluster'];
function fakeBuild(name, leaveOut = []) {
  for (const f of BUILT.filter((x) => !leaveOut.includes(x))) {
    fs.mkdirSync(path.dirname(at(name, f)), { recursive: true });
    fs.writeFileSync(at(name, f), '');
  }
  fs.mkdirSync(at(name), { recursive: true });
  return at(name);
}

// A copy of the script in a tree whose devcloud has no npm packages.
function treeWithoutPackages() {
  fs.mkdirSync(at('tree/scripts'), { recursive: true });
  fs.mkdirSync(at('tree/devcloud'), { recursive: true });
  fs.copyFileSync(path.join(source, 'scripts/demo'), at('tree/scripts/demo'));
  fs.chmodSync(at('tree/scripts/demo'), 0o755);
  fs.copyFileSync(path.join(source, 'devcloud/package.json'), at('tree/devcloud/package.json'));
  return at('tree/scripts/demo');
}

// A PATH with bash and the few tools the checks use, but none of the programs the lesson runs.
function barePath() {
  const dir = at('bare-bin');
  fs.mkdirSync(dir, { recursive: true });
  for (const tool of ['bash', 'env', 'dirname', 'sed', 'ls']) {
    const found = spawnSync('bash', ['-c', `command -v ${tool}`], { encoding: 'utf8' }).stdout.trim();
    fs.symlinkSync(found, path.join(dir, tool));
  }
  return dir;
}

function demo(args, { script = path.join(source, 'scripts/demo'), env = {} } = {}) {
  const tmp = fs.mkdtempSync(at('tmp-'));
  const r = spawnSync(script, args, {
    encoding: 'utf8', timeout: 60000,
    env: { ...process.env, TMPDIR: tmp, DISPLAY: '', ...env },
  });
  return { ...r, tmp };
}

fs.writeFileSync(at('a-file'), 'not a folder');
fs.mkdirSync(at('used-out'));
fs.writeFileSync(at('used-out/remote-frame-classroom.png'), 'from an earlier run');
const good = fakeBuild('build');

const cases = [
  { what: '--out without a value', args: ['--out'], says: /^demo: --out needs a value$/ },
  { what: 'a value that is the next option', args: ['--channel', '--build-dir', 'X'],
    says: /^demo: --channel needs a value$/ },
  { what: 'an unknown argument', args: ['--colour', 'red'], says: /^demo: unknown argument '--colour'$/ },
  { what: 'an unknown channel', args: ['--channel', 'zoom'], says: /^demo: --channel is own, agora or tencent/ },
  { what: 'a missing build folder (the channel in capitals is taken)',
    args: ['--channel', 'OWN', '--build-dir', at('nowhere')], says: /--build-dir .*nowhere does not exist/ },
  { what: 'a build folder that is a file', args: ['--build-dir', at('a-file')], says: /is not a folder/ },
  { what: 'an empty build folder names every target and the command',
    args: ['--build-dir', fakeBuild('empty', BUILT)],
    says: /lacks what the lesson runs \(tavrix Vantor Clipwell .*tavrix_probe.*\): cmake --build .*empty --target tavrix Vantor/ },
  { what: 'a build without the channel\'s probe', args: ['--channel', 'Agora', '--build-dir', good],
    says: /lacks what the lesson runs \(agora_probe\)/ },
  { what: 'a build without its tests', args: ['--build-dir', fakeBuild('no-tests', ['tests/tavrix_probe.node'])],
    says: /\(tavrix_probe\): cmake --build/ },
  { what: '--out naming a file', args: ['--build-dir', good, '--out', at('a-file')],
    says: /^demo: --out .*a-file is not a folder$/ },
  { what: '--out naming a folder that holds files', args: ['--build-dir', good, '--out', at('used-out')],
    says: /--out .*used-out already holds files .*--force/ },
  { what: 'a real desktop without a display', args: ['--build-dir', good, '--real-desktop'],
    says: /--real-desktop needs a display/ },
  { what: 'devcloud without its npm packages', args: ['--build-dir', good],
    script: treeWithoutPackages(), says: /npm packages are missing \(socket\.io socket\.io-client ws\): npm ci --prefix / },
  { what: 'programs the lesson runs are missing', args: ['--build-dir', good], env: { PATH: barePath() },
    says: /^demo: missing program\(s\): node ffmpeg ffprobe .*\(scripts\/setup installs them\)$/ },
];

test('wrong arguments: one clear line, the usage, status 2, nothing started', async (t) => {
  for (const c of cases) {
    await t.test(c.what, () => {
      const r = demo(c.args, c);
      const said = r.stderr.split('\n');
      assert.strictEqual(r.status, 2, `${c.what}: status ${r.status}\n${r.stderr}`);
      assert.match(said[0], c.says);
      assert.match(said[1], /^Usage: scripts\/demo /, r.stderr);
      assert.doesNotMatch(r.stderr, /line \d+:|unbound variable|No such file/, r.stderr);
      assert.strictEqual(r.stdout, '');
      assert.deepStrictEqual(fs.readdirSync(r.tmp), [], 'a work folder was made');
    });
  }
  // Nothing was written where the demo's files go.
  assert.ok(!fs.existsSync(at('nowhere')));
  assert.deepStrictEqual(fs.readdirSync(at('used-out')), ['remote-frame-classroom.png']);
  assert.deepStrictEqual(fs.readdirSync(good).sort(), ['bin', 'tests']);
});

test('--help prints the usage and starts nothing', () => {
  const r = demo(['--help']);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, /^Usage: scripts\/demo \[--channel own\|agora\|tencent\]/);
  for (const option of ['--out DIR', '--force', '--build-dir DIR', '--real-desktop', 'DEMO_KEEP']) {
    assert.ok(r.stdout.includes(option), option);
  }
  assert.deepStrictEqual(fs.readdirSync(r.tmp), []);
});
