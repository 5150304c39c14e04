'use strict';
// Events from 4 worker threads to the JavaScript callback through the bridge window, against a
// bare Node-API thread-safe function carrying the same texts, measured in the same run.
// The bridge refuses posts past its queue cap, so throughput is measured in rounds that fit the
// cap; a last flood past the cap reports what the cap refused. Every wait is bounded, so the
// benchmark always ends; it exits non-zero only when a goal is missed.
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { PerformanceObserver, performance } = require('node:perf_hooks');

const build = process.env.BUILD_DIR || path.resolve(__dirname, '../../build');
// The test module: the probe drives its test-control entry points.
const addonPath = path.join(build, 'tests/tavrix_test.node');
const probePath = path.join(build, 'tests/tavrix_probe.node');
process.env.APPDATA = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrix-bench-'));

const tavrix = require(addonPath);
const probe = require(probePath);
probe.attach(addonPath);

const THREADS = 4;
const CAP = 10000;                 // the bridge window's queue cap
const ROUND_PER_THREAD = 2000;     // 8,000 events a round: fits the cap even if none is taken
const ROUNDS = 10;
const PASSES = 5;
const PACED_RUNS = 20;
const PACED_RATE = 2500;           // per thread: 10,000 events/s in all
const PACED_PER_THREAD = 2500;     // one second a run
const WAIT_LIMIT_MS = 30000;
const GOAL_RATIO = 0.9;
const GOAL_P99_MS = 1;

let sink = () => {};
const callback = (text) => sink(text);
tavrix.Interface(callback);
tavrix.InitModule('{}');

// The posters stamp each event with the steady clock in ns ("ts"), the clock of hrtime. The
// sink reads it without a regular expression or a BigInt, so the benchmark's own garbage does not
// add collector pauses to what it measures.
// performance.now() counts from a steady origin; that origin on the hrtime scale is read from the
// closest of many paired readings.
const originMs = (() => {
  let best = Infinity, origin = 0;
  for (let i = 0; i < 2000; i++) {
    const a = process.hrtime.bigint();
    const p = performance.now();
    const b = process.hrtime.bigint();
    if (b - a < best) {
      best = b - a;
      origin = Number(a + (b - a) / 2n) / 1e6 - p;
    }
  }
  return origin;
})();
const nowMs = () => originMs + performance.now();
function postedMs(text) {
  let ns = 0;
  for (let k = text.indexOf('"ts":') + 5; ; k++) {
    const d = text.charCodeAt(k) - 48;
    if (!(d >= 0 && d <= 9)) break;
    ns = ns * 10 + d;
  }
  return ns / 1e6;
}

function join(kind) {
  if (kind === 'tavrix') probe.joinPosters(); else probe.bareJoin();
}

// One round: `perThread` events from each thread. Resolves once every event that was not
// refused has arrived, or when the wait limit passes (then `missing` > 0).
function run(kind, perThread, ratePerThread, withLatency) {
  return new Promise((resolve) => {
    const total = THREADS * perThread;
    const latencies = withLatency ? new Float64Array(total) : null;
    let got = 0, expected = total, refused = 0, joined = false, finished = false;
    const start = process.hrtime.bigint();
    let lastAt = start;
    const finish = () => {
      if (finished) return;
      finished = true;
      clearInterval(check);
      clearTimeout(limit);
      if (!joined) {
        join(kind);
        if (kind === 'tavrix') refused = probe.postersRefused();
      }
      const seconds = Number(lastAt - start) / 1e9;
      resolve({ rate: got / seconds, got, refused, missing: total - refused - got,
                latencies: latencies ? latencies.subarray(0, got) : null, late });
    };
    const late = withLatency ? [] : null;
    let inBatch = false, lead = 0;
    const endBatch = () => { inBatch = false; };
    sink = (text) => {
      if (latencies) {
        const at = nowMs(), posted = postedMs(text), ms = at - posted;
        latencies[got] = ms;
        // One pump delivers its batch in one callback scope; its microtasks run after it, so the
        // first event of a batch is the one that finds no batch open.
        if (!inBatch) {
          inBatch = true;
          lead = ms;
          queueMicrotask(endBatch);
        }
        if (ms > GOAL_P99_MS) late.push({ posted: posted - originMs, at: at - originMs, lead });
      }
      if (!latencies || got + 1 >= expected) lastAt = process.hrtime.bigint();
      if (++got >= expected) finish();
    };
    // Refused posts never arrive: once the posters are done their count is known.
    const check = setInterval(() => {
      if (kind !== 'tavrix' || joined || probe.postersRunning() > 0) return;
      probe.joinPosters();
      joined = true;
      refused = probe.postersRefused();
      expected = total - refused;
      if (got >= expected) finish();
    }, 5);
    const limit = setTimeout(finish, WAIT_LIMIT_MS);
    if (kind === 'tavrix') probe.startPosters(THREADS, perThread, ratePerThread);
    else probe.bareStart(THREADS, perThread, ratePerThread, callback);
  });
}

function p99(latencies) {
  const sorted = Array.from(latencies).sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.99))];
}

async function main() {
  let ok = true;
  const fail = (why) => { ok = false; console.log(`  ${why}`); };

  // Warm both paths.
  await run('tavrix', ROUND_PER_THREAD, 0, false);
  await run('bare', ROUND_PER_THREAD, 0, false);

  // Throughput within the cap: rounds of 8,000 events, the two kinds side by side (in turn
  // first), summed over a pass; the figures are the medians over the passes, so a busy spell of
  // the machine meets both alike and one unlucky pass doesn't decide them.
  const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
  const rates = { tavrix: [], bare: [] }, ratios = [];
  for (let pass = 0; pass < PASSES; pass++) {
    const sum = { tavrix: { events: 0, seconds: 0 }, bare: { events: 0, seconds: 0 } };
    for (let round = 0; round < ROUNDS; round++) {
      const order = round % 2 === 0 ? ['tavrix', 'bare'] : ['bare', 'tavrix'];
      for (const kind of order) {
        const r = await run(kind, ROUND_PER_THREAD, 0, false);
        if (r.missing > 0) fail(`${kind}: ${r.missing} events never arrived`);
        if (r.refused > 0) fail(`${kind}: ${r.refused} posts refused within the cap`);
        sum[kind].events += r.got;
        sum[kind].seconds += r.got / r.rate;
      }
    }
    for (const kind of ['tavrix', 'bare']) rates[kind].push(sum[kind].events / sum[kind].seconds);
    ratios.push(rates.tavrix[pass] / rates.bare[pass]);
  }
  const ratio = median(ratios);
  console.log(`throughput (rounds of ${THREADS * ROUND_PER_THREAD} within the cap of ${CAP}, ` +
              `medians of ${PASSES} passes): tavrix ${median(rates.tavrix).toFixed(0)} events/s, ` +
              `bare thread-safe function ${median(rates.bare).toFixed(0)} events/s, ` +
              `ratio ${ratio.toFixed(2)} (goal >= ${GOAL_RATIO}; passes ` +
              `${ratios.map((x) => x.toFixed(2)).join(' ')})`);
  if (!(ratio >= GOAL_RATIO)) fail('throughput ratio below goal');

  // Latency at 10,000 events/s in all, one second a run. Beside each run of the bridge, in the
  // same run of the benchmark: the bare thread-safe function, and the floor, the same posters
  // waking a plain thread through an eventfd (the scheduler's wake latency, nothing else). The
  // garbage collector's longest pause in each run of the two is shown beside them.
  const p99s = [], bareP99s = [], floorP99s = [], gcWorst = [], bareGcWorst = [];
  let gcPauses = [], gcSpans = [];
  const gcWatch = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      gcPauses.push(e.duration);
      gcSpans.push([e.startTime, e.startTime + e.duration]);
    }
  });
  // Where each event over the goal lost its time: the JavaScript thread reached its batch late
  // (the batch's first event was already late: the wake, the scheduler or a collector pause
  // between post and delivery), or it waited behind earlier events of a batch reached in time.
  let floorLate = 0;
  const tail = { tavrix: { late: 0, gc: 0, wake: 0, batch: 0 },
                 bare: { late: 0, gc: 0, wake: 0, batch: 0 } };
  const classify = (kind, late) => {
    const t = tail[kind];
    for (const e of late) {
      t.late++;
      if (e.lead <= GOAL_P99_MS) t.batch++;
      else if (gcSpans.some(([a, b]) => a < e.at && b > e.posted)) t.gc++;
      else t.wake++;
    }
  };
  gcWatch.observe({ entryTypes: ['gc'] });
  for (let i = 0; i < PACED_RUNS; i++) {
    // In turn first, so neither side always follows the other's clean-up.
    let r, b;
    const tavrixRun = async () => {
      gcPauses = [];
      gcSpans = [];
      r = await run('tavrix', PACED_PER_THREAD, PACED_RATE, true);
      await new Promise((resolve) => setImmediate(resolve));  // the observer reports later
      gcWorst.push(gcPauses.length ? Math.max(...gcPauses) : 0);
      classify('tavrix', r.late);
    };
    const bareRun = async () => {
      gcPauses = [];
      gcSpans = [];
      b = await run('bare', PACED_PER_THREAD, PACED_RATE, true);
      await new Promise((resolve) => setImmediate(resolve));
      bareGcWorst.push(gcPauses.length ? Math.max(...gcPauses) : 0);
      classify('bare', b.late);
    };
    if (i % 2 === 0) {
      await tavrixRun();
      await bareRun();
    } else {
      await bareRun();
      await tavrixRun();
    }
    probe.wakeStart(THREADS, PACED_PER_THREAD, PACED_RATE);
    const floor = probe.wakeJoin();
    if (r.missing > 0 || r.refused > 0)
      fail(`paced run ${i + 1}: ${r.missing} missing, ${r.refused} refused`);
    p99s.push(p99(r.latencies));
    bareP99s.push(p99(b.latencies));
    floorP99s.push(p99(floor));
    floorLate += floor.filter((ms) => ms > GOAL_P99_MS).length;
  }
  gcWatch.disconnect();
  const within = (a) => a.filter((p) => p <= GOAL_P99_MS).length;
  const fmt = (a) => a.map((p) => p.toFixed(2)).join(' ');
  console.log(`latency p99 at 10000 events/s, ${PACED_RUNS} runs (ms): tavrix ${fmt(p99s)}`);
  console.log(`  bare thread-safe function (ms): ${fmt(bareP99s)}`);
  console.log(`  floor, a plain thread woken by eventfd (ms): ${fmt(floorP99s)}`);
  console.log(`  longest garbage-collector pause in each run (ms): tavrix ${fmt(gcWorst)}`);
  console.log(`    bare thread-safe function ${fmt(bareGcWorst)}`);
  const causes = (t) => `${t.late} of ${PACED_RUNS * THREADS * PACED_PER_THREAD} events over ` +
    `${GOAL_P99_MS} ms: batch reached late ${t.wake + t.gc} (in a collector pause ${t.gc}), ` +
    `behind earlier events of a batch reached in time ${t.batch}`;
  console.log(`  tail, tavrix: ${causes(tail.tavrix)}`);
  console.log(`  tail, bare thread-safe function: ${causes(tail.bare)}`);
  console.log(`  tail, floor: ${floorLate} events over ${GOAL_P99_MS} ms`);
  console.log(`  goal tavrix p99 <= ${GOAL_P99_MS} ms in ${within(p99s)} of ${PACED_RUNS} runs ` +
              `(goal: ${PACED_RUNS} of ${PACED_RUNS}), worst ${Math.max(...p99s).toFixed(3)} ms, ` +
              `median ${median(p99s).toFixed(3)} ms ${within(p99s) < PACED_RUNS ? 'NOT met' : 'met'}; ` +
              `same runs: bare thread-safe function in ${within(bareP99s)} of ${PACED_RUNS}, ` +
              `worst ${Math.max(...bareP99s).toFixed(3)} ms; floor (scheduler wake) in ` +
              `${within(floorP99s)} of ${PACED_RUNS}, worst ${Math.max(...floorP99s).toFixed(3)} ms, ` +
              `median ${median(floorP99s).toFixed(3)} ms`);
  if (within(p99s) < PACED_RUNS) fail('latency p99 above goal');

  // Past the cap: an unpaced flood; the cap refuses what does not fit and the rest arrives.
  const flood = await run('tavrix', 50000, 0, false);
  console.log(`past the cap: ${THREADS * 50000} posted unpaced, ${flood.got} delivered, ` +
              `${flood.refused} refused by the cap of ${CAP}` +
              (flood.missing > 0 ? `, ${flood.missing} lost` : ''));
  if (flood.missing > 0) fail('events accepted past the cap never arrived');

  console.log(ok ? 'goal met' : 'goal NOT met');
  tavrix.SendClose();
  process.exitCode = ok ? 0 : 1;
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
