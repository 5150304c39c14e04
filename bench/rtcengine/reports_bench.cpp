// Event reports: what one report costs the reporting thread (median and p99 over single
// calls, while the worker drains into librdkafka's mock cluster), and how long 10,000 reports
// take to be built and to reach the mock cluster through the engine, beside the same reports
// built and produced straight with librdkafka in the same run. Prints "ratio" lines; goals: median
// <= 20 us and no heap allocation per report on the caller's thread (operator new counted on
// that thread), the drain within 3x of the plain producer.
#include <librdkafka/rdkafka.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine_internal.h"
#include "engine_test_access.h"
#include "log_mgr.h"
#include "mock_kafka.h"
#include "sys_helpers.h"

// Every operator new of this program, counted per thread.
namespace {
thread_local uint64_t t_allocations = 0;
}
void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept {
  return operator new(size, t);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
const char kTopic[] = "bench-reports";

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The reference: the same reports built and produced straight to the cluster, then flushed.
double PlainProducerMs(const std::string& bootstrap) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  rd_kafka_topic_t* t = rd_kafka_topic_new(rk, kTopic, nullptr);
  rd_kafka_produce(t, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY, const_cast<char*>("warm\n"), 5,
                   nullptr, 0, nullptr);
  rd_kafka_flush(rk, 5000);
  qvrtc::ReportFields f;
  f.eventName = "S.candidate";
  f.lessonID = "lesson-1";
  f.roleType = "unknown";
  f.sdkVer = "1.0.1.5";
  f.uid = 900000001;
  const auto t0 = Clock::now();
  for (int i = 0; i < 10000; ++i) {
    f.para = qvrtc::UidPara(i);
    f.timestamp = qvrtc::getLocalTimeText();
    const std::string p = qvrtc::ReportText(f);
    while (rd_kafka_produce(t, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY,
                            const_cast<char*>(p.data()), p.size(), nullptr, 0, nullptr) == -1)
      rd_kafka_poll(rk, 10);
    rd_kafka_poll(rk, 0);
  }
  rd_kafka_flush(rk, 30000);
  const double ms = Us(Clock::now() - t0) / 1000;
  rd_kafka_topic_destroy(t);
  rd_kafka_destroy(rk);
  return ms;
}

}  // namespace

int main() {
  using namespace qvrtc;
  char tmpl[] = "/tmp/qvrtc-reports-bench-XXXXXX";
  const std::string appdata = mkdtemp(tmpl);
  mkdir((appdata + "/TavrixData").c_str(), 0755);
  setenv("APPDATA", appdata.c_str(), 1);
  EventReports::SetRecording(false);  // the engine as shipped keeps no record
  int status = 0;
  {
    qvrtc_test::MockKafka mock(kTopic);
    auto engine = std::make_unique<CQvRtcEngineInternal>();
    engine->setConnectRateSvrInfo(mock.bootstrap().c_str(), kTopic);
    engine->initEngine();
    auto access = Peek(*engine);
    const std::string para = UidPara(900000002);
    for (int i = 0; i < 2000; ++i) access.reportEvent(900000001, "lesson-1", "S.candidate", para);

    // The caller's cost, one call at a time, and what it allocates. The calls come at 5,000 a
    // second, far more than an engine reports, at a pace the worker keeps up with: the queue's
    // storage has grown to its peak in the warm-up above.
    constexpr int kCalls = 10000;
    const auto pace = std::chrono::microseconds(200);
    auto due = Clock::now();
    const std::string lesson = "lesson-1";
    std::vector<double> us;
    us.reserve(kCalls);
    uint64_t allocations = 0;
    for (int i = 0; i < kCalls; ++i) {
      std::this_thread::sleep_until(due += pace);
      const uint64_t a0 = t_allocations;
      const auto t0 = Clock::now();
      access.reportEvent(900000001, lesson, "S.candidate", para);
      const auto t1 = Clock::now();
      allocations += t_allocations - a0;
      us.push_back(Us(t1 - t0));
    }
    std::sort(us.begin(), us.end());
    const double median = us[us.size() / 2], p99 = us[us.size() * 99 / 100];
    const double perReport = static_cast<double>(allocations) / kCalls;
    std::printf("%-28s %10s %10s %7s\n", "report call (us)", "median", "p99", "ratio");
    std::printf("%-28s %10.2f %10.2f %7.2f%s\n", "caller thread vs 20 us goal", median, p99,
                median / 20.0, median > 20.0 ? "  above goal 1.00" : "");
    std::printf("%-28s %10.3f %10s %7s  (%llu in %d reports)%s\n", "heap allocations per report",
                perReport, "", "", static_cast<unsigned long long>(allocations), kCalls,
                allocations > 0 ? "  above goal 0" : "  goal 0");
    if (median > 20.0 || allocations > 0) status = 1;
    engine->unInitEngine();  // sends what is left

    // 10,000 reports through the engine into the cluster: pushed, then the stop drains them
    // and waits for their acknowledgement.
    engine->initEngine();
    const auto t0 = Clock::now();
    for (int i = 0; i < 10000; ++i)
      access.reportEvent(900000001, "lesson-1", "S.candidate", UidPara(i));
    engine->unInitEngine();
    const double engineMs = Us(Clock::now() - t0) / 1000;
    const size_t left = access.reportQueue().queued();
    const double plainMs = PlainProducerMs(mock.bootstrap());
    const double ratio = engineMs / plainMs;
    std::printf("%-28s %10s %10s %7s\n", "10,000 reports drained (ms)", "engine", "librdkafka",
                "ratio");
    std::printf("%-28s %10.1f %10.1f %7.2f%s\n", "into the mock cluster", engineMs, plainMs, ratio,
                ratio > 3.0 ? "  above goal 3.00" : "");
    if (left) std::printf("  %zu reports left in the queue by the stop's bound\n", left);
    if (ratio > 3.0 || left) status = 1;
    engine.reset();
  }
  LogMgr::GetInstance()->ResetForTesting();
  std::string cmd = "rm -rf '" + appdata + "'";
  (void)!system(cmd.c_str());
  return status;
}
