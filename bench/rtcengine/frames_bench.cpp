// The engine's frame and packet callbacks per second, with every heap allocation counted.
// Goal: no allocation per frame or packet once a publish's first frames have been reported.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "engine_internal.h"
#include "engine_test_access.h"
#include "log_mgr.h"

// Every allocation of the process goes through these.
namespace {
// Counts for the whole process, so allocations made by other threads while a benchmark loop runs
// are included. Relaxed order is enough because only the total matters and nothing else is
// published through it.
std::atomic<uint64_t> g_allocations{0};
void* Allocate(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, yet operator new must return a usable pointer or throw, so a
  // zero-size request asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace
void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
// Memory comes from malloc above, so each replaced delete must hand it to free. Replacing only one
// side of the pair would mix two allocators.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace qvrtc;

constexpr uint32_t kRemoteUid = 2002;
const QVRTC::RtcVideoAttribute kAttr{320, 320, 240, 240, 20, 15};

// A host observer that only counts.
class CountingObserver final : public QVRTC::IPacketObserver {
 public:
  std::atomic<uint64_t> calls{0};
  bool onReserved0(int32_t, int32_t, int32_t) override { return true; }
  bool onReserved1(int32_t, int32_t) override { return true; }
  bool onLocalCaptureAudioFrame(const QVRTC::RtcFrameInfo*, int) override { return Count(); }
  bool onLocalCaptureVideoFrame(const QVRTC::RtcFrameInfo*, int) override { return Count(); }
  bool onRemoteRenderAudioFrame(int32_t, int32_t) override { return true; }
  bool onRemoteRenderVideoFrame(int32_t, int32_t) override { return true; }
  bool onRemoteRecvAudioFrame(const QVRTC::RtcPacketHeader*, const uint8_t*, int, unsigned,
                              int32_t) override {
    return Count();
  }
  bool onRemoteRecvVideoFrame(const QVRTC::RtcPacketHeader*, const uint8_t*, int, unsigned,
                              int32_t) override {
    return Count();
  }
  bool onReserved8(int32_t) override { return true; }
  bool onReserved9(int32_t) override { return true; }
  bool onReserved10(int32_t) override { return true; }
  bool onReserved11(int32_t) override { return true; }

 private:
  // Allocates nothing, so the observer adds nothing to the figures being measured.
  bool Count() {
    calls.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
};

// One engine in a room with one subscribed remote stream and a publish under way; no server
// or manager behind it, the callbacks are fed as the manager's media threads feed them.
struct Room {
  std::string appdata;
  CountingObserver observer;
  std::unique_ptr<CQvRtcEngineInternal> engine;
  int32_t remotePeer = 0;

  // The order matters: the data folder and APPDATA exist before the engine is constructed, the
  // state is forced to joining before the join success is delivered, and the remote stream enters
  // through that join before it is subscribed.
  Room() {
    char tmpl[] = "/tmp/qvrtc-frames-bench-XXXXXX";
    // mkdtemp rewrites the X characters in place, which is why the template is a writable array
    // and not a string literal.
    appdata = mkdtemp(tmpl);
    mkdir((appdata + "/TavrixData").c_str(), 0755);
    setenv("APPDATA", appdata.c_str(), 1);
    engine = std::make_unique<CQvRtcEngineInternal>();
    engine->setCallback(nullptr, &observer);
    Peek(*engine).forceClientState(client_joining);
    // `info` holds a plain pointer to this local, so it must stay alive through the
    // onJoinRoomSuccess call.
    SocketStreamDesc remote{7, kRemoteUid};
    SocketRoomInfo info;
    info.streams.push_back(&remote);
    engine->onJoinRoomSuccess(engine.get(), info);
    engine->subscribe(nullptr, kRemoteUid, &kAttr);
    // The peer id is read back from the engine's own stream record, and the per-frame calls pass
    // it later. at(0) throws if the join left no record.
    remotePeer = Peek(*engine).remoteStreams().at(0).peerId;
    engine->publish(nullptr, &kAttr);
  }
  ~Room() {
    // Destroyed explicitly because members outlive the destructor's body: without this the folder
    // would be removed while the engine still existed.
    engine.reset();
    std::string cmd = "rm -rf '" + appdata + "'";
    (void)!system(cmd.c_str());
  }
};

// Benchmark functions receive only a State, so they reach the shared room through this pointer,
// which main sets just around the run.
Room* g_room = nullptr;
// Filled by Measure and read by main for the exit status. The library may run a benchmark several
// times with different iteration counts; each run overwrites the entry, so the last one stands.
std::map<std::string, double> g_allocationsPerCall;

// Runs `call` once outside the count (its first frame may report), then counts.
template <class F>
void Measure(benchmark::State& state, const char* name, F call) {
  call();
  // Read after the uncounted first call, so whatever that call allocated stays out of the
  // difference.
  const uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(call());
  // Taken before the counter and the map entry below are stored, as both can allocate. For
  // example, 5 allocations over 1,000 iterations give 0.005 per call.
  const uint64_t allocations = g_allocations.load() - before;
  const double perCall =
      state.iterations() ? static_cast<double>(allocations) / state.iterations() : 0;
  state.counters["allocs_per_call"] = perCall;
  state.SetItemsProcessed(state.iterations());
  g_allocationsPerCall[name] = perCall;
}

void BM_CapturedAudioFrame(benchmark::State& state) {
  TWebrtc_AudioFrame f{};
  // __func__ is evaluated here, outside the lambda, so the map key is the benchmark's name; inside
  // the lambda it would be "operator()". The zeroed frame is built once and reused by each call.
  Measure(state, __func__, [&] { return g_room->engine->localCaptureAudioFrame(&f, 960); });
}
void BM_CapturedVideoFrame(benchmark::State& state) {
  TWebrtc_VideoFrame f{};
  Measure(state, __func__, [&] { return g_room->engine->localCaptureVideoFrame(&f, 115200); });
}
void BM_SentVideoFrame(benchmark::State& state) {
  Measure(state, __func__,
          [&] { return g_room->engine->localSendFrame(WEBRTC_MEDIA_VIDEO, 0, 0); });
}
void BM_RenderedRemoteFrame(benchmark::State& state) {
  Measure(state, __func__, [&] {
    return g_room->engine->onRenderReceiverFrame(WEBRTC_MEDIA_VIDEO, 320, 240, g_room->remotePeer);
  });
}
void BM_ReceivedVideoPacket(benchmark::State& state) {
  // Both buffers live on the stack outside the measured call, so preparing the packet costs no
  // counted allocation.
  uint8_t header[84] = {};
  uint8_t payload[1200] = {};
  Measure(state, __func__, [&] {
    return g_room->engine->onRtpReceiverPacket(WEBRTC_MEDIA_VIDEO, header, payload, 1200,
                                               g_room->remotePeer, 0);
  });
}
// A peer whose stream record is gone keeps sending until its stop completes.
void BM_ReceivedPacketOfAnUnknownPeer(benchmark::State& state) {
  uint8_t header[84] = {};
  uint8_t payload[1200] = {};
  Measure(state, __func__, [&] {
    return g_room->engine->onRtpReceiverPacket(WEBRTC_MEDIA_VIDEO, header, payload, 1200, 99999, 0);
  });
}

BENCHMARK(BM_CapturedAudioFrame);
BENCHMARK(BM_CapturedVideoFrame);
BENCHMARK(BM_SentVideoFrame);
BENCHMARK(BM_RenderedRemoteFrame);
BENCHMARK(BM_ReceivedVideoPacket);
BENCHMARK(BM_ReceivedPacketOfAnUnknownPeer);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int status = 0;
  {
    // The inner block destroys the room, and with it the engine, before the log manager is reset
    // at the end of main.
    Room room;
    g_room = &room;
    benchmark::RunSpecifiedBenchmarks();
    g_room = nullptr;
  }
  benchmark::Shutdown();
  // Only benchmarks that ran have an entry, so one left out by a command-line filter cannot fail
  // the run.
  for (const auto& [name, perCall] : g_allocationsPerCall) {
    std::printf("%-40s %.4f allocations per call (goal 0)\n", name.c_str(), perCall);
    // Compares the unrounded value: one allocation in a million calls prints as 0.0000 but still
    // makes the exit status 1.
    if (perCall > 0) status = 1;
  }
  LogMgr::GetInstance()->ResetForTesting();
  return status;
}
