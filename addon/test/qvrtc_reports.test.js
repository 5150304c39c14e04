'use strict';
// The own RTC engine's reports as the maker's monitoring reads them from Kafka: each carries the
// classroom client's version (appVer), from the engine's first report on, not only from the join.
// A Kafka mock cluster takes the reports; the token service is away, so the join fails after the
// engine started (its start and the join attempt both report).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const { addonPath, privateDataDir, collector, freePortSync, until } = require('./helpers');
const { createHttpsServices } = require('../../devcloud/https-services.js');

const root = path.resolve(__dirname, '../..');
const build = process.env.TAVRIX_BUILD_DIR || path.join(root, 'build');
const caDir = path.join(build, 'test-ca');
spawnSync(path.join(root, 'scripts/make-test-ca'), [caDir]);
const kafkaBin = path.join(build, 'devcloud/devcloud_kafka_cluster');
const TOPIC = 'QvrtcMonitor';
const TEACHER = 100000001;

test('every report of the own RTC engine carries the classroom client\'s version', async () => {
  const dir = privateDataDir();
  const services = createHttpsServices({ certDir: caDir });
  await new Promise((resolve) => services.listen(0, '127.0.0.1', resolve));
  test.after(() => services.close());
  const base = `https://127.0.0.1:${services.address().port}`;

  const cluster = spawn(kafkaBin, ['--topic', TOPIC], { stdio: ['pipe', 'pipe', 'inherit'] });
  test.after(() => cluster.stdin.end());
  const lines = collector();
  readline.createInterface({ input: cluster.stdout }).on('line', (l) => lines(l));
  const up = await lines.until((l) => l.some((t) => t.includes('"bootstrap"')), 20000);
  const bootstrap = JSON.parse(up.find((t) => t.includes('"bootstrap"'))).bootstrap;

  fs.writeFileSync(process.env.TAVRIX_SETTINGS, JSON.stringify({
    productionHostUrl: base,
    productionApiBaseUrl: base,
    caBundle: path.join(caDir, 'ca.pem'),
    linkPort: freePortSync(),
    productionMediaWebHost: `127.0.0.1:${freePortSync()}`, // no token service there
    productionKafkaHost: bootstrap.split(':')[0],
    kafkaPort: bootstrap.split(':')[1],
  }));
  // A classroom client that ran before has its data folder: the engine's log, begun while the
  // library loads, goes there from its first line on.
  fs.mkdirSync(path.join(dir, 'TavrixData'), { recursive: true });
  const tavrix = require(addonPath);
  const events = collector();
  tavrix.Interface(events);
  tavrix.InitModule(JSON.stringify({ hosturl: base, mobile: String(TEACHER), userName: 'Teacher' }));
  tavrix.EnterRoom(JSON.stringify({
    channelType: 4, roomId: 'lesson-ver', lessonId: 'lesson-ver', userId: TEACHER, roleType: 0,
    duration: 45,
  }));
  const engineLog = path.join(dir, 'TavrixData/log/qvrtc.log');
  const engineLogText = () => (fs.existsSync(engineLog) ? fs.readFileSync(engineLog, 'utf8') : '');
  await until(() => engineLogText().includes('m_pWebSocket->getToken failed'), 'the failed join');
  tavrix.SendClose(); // stops the engine, which hands its reports to the cluster first

  assert.match(engineLogText(), /\* {4}welcome qvrtc :\) {3}AppVer:2\.2\.3, qvrtcSDKVer:/);
  const read = execFileSync(kafkaBin, ['--consume', bootstrap, '--topic', TOPIC, '--wait-ms', '2000'])
    .toString().split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
  const names = read.map((r) => r.eventName);
  for (const name of ['initEngine', 'initEngineSuccess', 'initModule', 'sdkVer', 'getToken',
    'unInitEngine']) {
    assert.ok(names.includes(name), `${name} in ${names}`);
  }
  assert.deepStrictEqual(read.filter((r) => r.appVer !== '2.2.3'), []);
  const version = read.find((r) => r.eventName === 'sdkVer');
  assert.strictEqual(JSON.parse(version.para).appVer, '2.2.3');
});
