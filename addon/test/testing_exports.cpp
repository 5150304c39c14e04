// Test control of the addon: C entry points that tests and benchmarks reach through a probe
// addon (dlsym on the loaded tavrix_test.node, the test build of tavrix.node). They drive the
// bridge window from threads of the addon, the way services and SDK callbacks do.
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "channels/channel_holder.h"
#include "channels/video_wnd.h"
#include "module/bridge_window.h"
#include "module/js_callback.h"
#include "peerconnection/peerconnection_testing.h"
#include "platform/json.h"
#include "recording_channel.h"

namespace {
std::mutex g_postersMutex;
std::vector<std::thread> g_posters;
std::atomic<bool> g_stopPosters{false};
std::atomic<long long> g_postersRefused{0};
std::atomic<int> g_postersRunning{0};

void JoinPosters() {
  std::vector<std::thread> posters;
  {
    std::lock_guard<std::mutex> lock(g_postersMutex);
    posters.swap(g_posters);
  }
  for (auto& t : posters) t.join();
}
// The recording channels of the three types, once registered.
std::shared_ptr<RecordingChannel> g_recording[5];
}  // namespace

void TestingStopAll() {
  g_stopPosters = true;
  JoinPosters();
}

extern "C" {

// Starts `threads` threads that each post `perThread` events
// {"MsgType":"probe","n":k,"t":thread,"ts":steady ns} with message 1326. With
// `ratePerThread` > 0 each thread paces itself to that many events per second.
__attribute__((visibility("default"))) void tavrix_testing_start_posters(int threads, int perThread,
                                                                         int ratePerThread) {
  g_stopPosters = false;
  std::lock_guard<std::mutex> lock(g_postersMutex);
  g_postersRunning.fetch_add(threads);
  for (int t = 0; t < threads; ++t) {
    g_posters.emplace_back([t, perThread, ratePerThread] {
      using namespace std::chrono;
      auto start = steady_clock::now();
      char text[128];
      for (int n = 0; n < perThread && !g_stopPosters.load(std::memory_order_relaxed); ++n) {
        if (ratePerThread > 0) {
          std::this_thread::sleep_until(start +
                                        nanoseconds(int64_t(n) * 1000000000 / ratePerThread));
        }
        long long ts = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
        snprintf(text, sizeof(text), "{\"MsgType\":\"probe\",\"n\":%d,\"t\":%d,\"ts\":%lld}", n, t,
                 ts);
        if (!PostJsonText(text)) g_postersRefused.fetch_add(1, std::memory_order_relaxed);
      }
      g_postersRunning.fetch_sub(1);
    });
  }
}

__attribute__((visibility("default"))) void tavrix_testing_join_posters() { JoinPosters(); }

// Poster threads still posting.
__attribute__((visibility("default"))) int tavrix_testing_posters_running() {
  return g_postersRunning.load();
}

// Posts of the poster threads that the window refused (its queue full), since the last call.
__attribute__((visibility("default"))) long long tavrix_testing_posters_refused() {
  return g_postersRefused.exchange(0);
}

// A timer change from another thread, carried to the window's thread.
__attribute__((visibility("default"))) int tavrix_testing_set_timer(unsigned id, unsigned ms) {
  bool ok = false;
  std::thread([&] { ok = PostTimerChange(id, ms); }).join();
  return ok ? 1 : 0;
}

// Each timer tick also reaches JavaScript as {"MsgType":"timer","id":n}.
__attribute__((visibility("default"))) void tavrix_testing_observe_timers(int on) {
  if (!on) {
    bridge::SetTimerObserver(nullptr);
    return;
  }
  bridge::SetTimerObserver([](uint32_t id) {
    bridge::DeliverJsEvent("{\"MsgType\":\"timer\",\"id\":" + std::to_string(id) + "}");
  });
}

// The writing-pad driver's message with a pad code, posted from another thread.
__attribute__((visibility("default"))) int tavrix_testing_post_writing_pad(unsigned code) {
  platform::MessageWindow* w = bridge::MainWindow();
  uint32_t msg = WritingPadMessage();
  if (!w || msg == 0) return 0;
  bool ok = false;
  std::thread([&] { ok = w->Post(msg, code, 0); }).join();
  return ok ? 1 : 0;
}

// Key points reach JavaScript as {"MsgType":"keypoint","text":<key-point JSON>}.
__attribute__((visibility("default"))) void tavrix_testing_observe_key_points() {
  bridge::SetKeyPointHandler([](const std::string& text) {
    Json::Value event(Json::objectValue);
    event["MsgType"] = "keypoint";
    event["text"] = text;
    bridge::DeliverJsEvent(platform::ToCompactJson(event));
  });
}

__attribute__((visibility("default"))) void tavrix_testing_post_key_point(const char* eid,
                                                                          const char* ep, int ev) {
  std::string e = eid, p = ep;
  std::thread([&] { PostKeyPointToBI(e, p, ev); }).join();
}

// Another thread sends (message 1325) and waits for the delivery; returns 1 once it did.
__attribute__((visibility("default"))) int tavrix_testing_send_json_from_thread(const char* json) {
  std::string text = json;
  // Blocking here would deadlock the JavaScript thread: the sender runs beside it and the
  // caller polls for the result.
  std::lock_guard<std::mutex> lock(g_postersMutex);
  g_posters.emplace_back([text] { SendJsonText(text); });
  return 1;
}

// A recording channel is made for each channel type (1, 2, 4) from now on; each records the
// operations it receives, " [locked]" when the channel mutex was held.
__attribute__((visibility("default"))) void tavrix_testing_record_channels() {
  AudioChannelHolder& holder = AudioChannelHolder::Instance();
  for (int type : {kChannelAgora, kChannelTencent, kChannelQvRtc}) {
    g_recording[type] = std::make_shared<RecordingChannel>(&holder.ChannelMutex());
    holder.SetChannelMaker(type, [channel = g_recording[type]] { return channel; });
  }
}

// The recording channels throw after each call: 1 a std::runtime_error, 2 std::bad_alloc, 3 an
// int (no std::exception at all); 0 stops it.
__attribute__((visibility("default"))) void tavrix_testing_throwing_channels(int kind) {
  std::function<void()> thrower;
  if (kind == 1) thrower = [] { throw std::runtime_error("channel fault"); };
  if (kind == 2) thrower = [] { throw std::bad_alloc(); };
  if (kind == 3) thrower = [] { throw 42; };
  for (auto& channel : g_recording)
    if (channel) channel->ThrowAfterEachCall(thrower);
}

// From another thread, one batch for the window: a task that throws, then the event
// {"MsgType":"after throw"} (message 1326). Returns 1 once both are queued.
__attribute__((visibility("default"))) int tavrix_testing_post_throwing_task() {
  platform::MessageWindow* w = bridge::MainWindow();
  if (!w) return 0;
  bool ok = false;
  std::thread([&] {
    ok = PostTaskMessage(w, [] { throw std::logic_error("task fault"); }) &&
         PostJsonText("{\"MsgType\":\"after throw\"}");
  }).join();
  return ok ? 1 : 0;
}

// The calls one type's recording channel received since the last read, as a JSON array; the
// text is valid until the next call.
__attribute__((visibility("default"))) const char* tavrix_testing_channel_calls(int type) {
  static std::string text;
  Json::Value calls(Json::arrayValue);
  if (type > 0 && type < 5 && g_recording[type]) {
    for (const std::string& call : g_recording[type]->Calls()) calls.append(call);
    g_recording[type]->Clear();
  }
  text = platform::ToCompactJsonLine(calls);
  return text.c_str();
}

// The WebRTC stand-in's simulated device lists (one device of each kind) in place of the
// machine's.
__attribute__((visibility("default"))) void tavrix_testing_simulated_devices(int on) {
  peerconnection_testing::ForceSimulatedDevices(on != 0);
}

// The native window of a uid's video window; 0 when it has none.
__attribute__((visibility("default"))) unsigned tavrix_testing_video_window(unsigned uid) {
  std::shared_ptr<VideoWnd> window = VideoWndManager::GetInstance().FindVideoWnd(uid);
  return window ? window->Handle() : 0;
}

}  // extern "C"
