'use strict';
// Events from 4 worker threads to the JavaScript callback through the bridge window, against a
// bare Node-API thread-safe function carrying the same texts, measured in the same run.
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');

const build = process.env.BUILD_DIR || path.resolve(__dirname, '../../build');
// The test module: the probe drives its test-control entry points.
const addonPath = path.join(build, 'tests/tavrix_test.node');
const probePath = path.join(build, 'tests/tavrix_probe.node');
process.env.APPDATA = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrix-bench-'));

const tavrix = require(addonPath);
const probe = require(probePath);
probe.attach(addonPath);

const THREADS = 4;
let sink = () => {};
const callback = (text) => sink(text);
tavrix.Interface(callback);
tavrix.InitModule('{}');

function run(kind, perThread, ratePerThread) {
  return new Promise((resolve) => {
    const total = THREADS * perThread;
    const latencies = ratePerThread > 0 ? new Float64Array(total) : null;
    let got = 0;
    const keepAlive = setInterval(() => {}, 1000);
    const start = process.hrtime.bigint();
    sink = (text) => {
      if (latencies) {
        const ts = BigInt(/"ts":(\d+)/.exec(text)[1]);
        latencies[got] = Number(process.hrtime.bigint() - ts) / 1e6;
      }
      if (++got === total) {
        const seconds = Number(process.hrtime.bigint() - start) / 1e9;
        clearInterval(keepAlive);
        if (kind === 'tavrix') probe.joinPosters(); else probe.bareJoin();
        resolve({ rate: total / seconds, latencies });
      }
    };
    if (kind === 'tavrix') probe.startPosters(THREADS, perThread, ratePerThread);
    else probe.bareStart(THREADS, perThread, ratePerThread, callback);
  });
}

function p99(latencies) {
  const sorted = Array.from(latencies).sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length * 0.99)];
}

async function main() {
  const perThread = 50000;
  // Warm both paths, then alternate rounds and keep the best of each.
  await run('tavrix', 5000, 0);
  await run('bare', 5000, 0);
  let best = { tavrix: 0, bare: 0 };
  for (let round = 0; round < 3; round++) {
    for (const kind of ['tavrix', 'bare']) {
      const { rate } = await run(kind, perThread, 0);
      best[kind] = Math.max(best[kind], rate);
    }
  }
  const ratio = best.tavrix / best.bare;
  console.log(`throughput: tavrix ${best.tavrix.toFixed(0)} events/s, bare thread-safe function ` +
              `${best.bare.toFixed(0)} events/s, ratio ${ratio.toFixed(2)} (goal >= 0.80)`);

  // 10,000 events per second in all, for 2 seconds.
  const paced = await run('tavrix', 5000, 2500);
  const pacedBare = await run('bare', 5000, 2500);
  const p = p99(paced.latencies), pb = p99(pacedBare.latencies);
  console.log(`latency at 10000 events/s: tavrix p99 ${p.toFixed(3)} ms, bare p99 ${pb.toFixed(3)} ms ` +
              `(goal <= 2 ms)`);
  console.log(ratio >= 0.8 && p <= 2 ? 'goal met' : 'goal NOT met');
  tavrix.SendClose();
}

main();
