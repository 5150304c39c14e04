// The pen stand-in: no hardware; test control sets what it reports and injects its events,
// which it delivers on its own thread, never while holding its lock.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "robotpen/robot_usb_wrapper.h"
#include "robotpen/robotpen_testing.h"

// Puts one pen object, which holds no data itself, in front of a single locked State shared by the
// pen's methods, the test entries and the delivery thread. GetInstance starts that thread, which
// takes injected records from the queue in order and hands them to the registered callback.
// DestroyInstance ends it and drops the queue and the callback, so a caller taking the pen again
// has to register again. Threads are told apart by generation because an old one can still be
// finishing its event when its successor starts.
#define ROBOT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
using robotpen::EventCallback;

struct State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> events;
  size_t delivering = 0;    // taken from the queue, not yet delivered
  unsigned generation = 0;  // a delivery thread ends when this moves past its own
  std::thread thread;
  // Threads stopped from inside their own event: joined by the next stop on another thread.
  std::vector<std::thread> retired;
  EventCallback callback = nullptr;
  void* context = nullptr;
  int deviceCount = 1, infoOk = 1, connectResult = 0, xRange = 21100, yRange = 13500;
  int open = 0, lastMode = -1, reporting = -1, connectCalls = 0;
};

// Made on first use. The mutex inside is not recursive, so code already holding it must not call a
// pen method or StopThread.
State& S() {
  static State s;
  return s;
}

void DeliveryThread(unsigned generation) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    // The generation is tested before the queue, so a stopped thread leaves even if records for
    // its successor are waiting. A thread started with generation 0 returns once a stop has moved
    // the state to 1.
    s.cv.wait(lock, [&] { return s.generation != generation || !s.events.empty(); });
    if (s.generation != generation) return;
    std::vector<uint8_t> record = std::move(s.events.front());
    s.events.pop_front();
    // Counted before the lock is released: the queue can be empty while the callback is still
    // running, and robotpen_testing_Flush has to wait for that too.
    ++s.delivering;
    // Callback and context are copied together under the lock, so they match. The call runs
    // unlocked and may itself use the pen or destroy it. A record that finds no callback is
    // dropped.
    EventCallback cb = s.callback;
    void* ctx = s.context;
    lock.unlock();
    if (cb) cb(record.data(), nullptr, ctx);
    lock.lock();
    --s.delivering;
    s.cv.notify_all();
  }
}

class Pen final : public robotpen::IRobotUsbWrapper {
 public:
  void RegisterCallback(uint32_t, EventCallback callback, void* context) override {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().callback = callback;
    S().context = context;
  }
  int ConnectOpen() override {
    std::lock_guard<std::mutex> lock(S().mutex);
    ++S().connectCalls;
    // A nonzero result leaves the open flag as it was, so a failed connect does not close an open
    // pen.
    if (S().connectResult == 0) S().open = 1;
    return S().connectResult;
  }
  void Close() override { Set(&State::open, 0); }
  int IsOpen() override { return Get(&State::open); }
  int Reserved5() override { return 0; }
  int Reserved6() override { return 0; }
  int Reserved7() override { return 0; }
  int GetDeviceCount() override { return Get(&State::deviceCount); }
  int Reserved9() override { return 0; }
  bool GetUsbInfo(int, void* buffer) override {
    // The caller's buffer must hold the full 264 bytes; it is zeroed even when the result is
    // false.
    std::memset(buffer, 0, 264);
    return Get(&State::infoOk) != 0;
  }
  bool GetDeviceInfo(int, void* buffer) override {
    std::memset(buffer, 0, 524);
    return Get(&State::infoOk) != 0;
  }
  int Reserved12() override { return 0; }
  int Reserved13() override { return 0; }
  int Reserved14() override { return 0; }
  int Reserved15() override { return 0; }
  int Reserved16() override { return 0; }
  int Reserved17() override { return 0; }
  int Reserved18() override { return 0; }
  int GetXRange() override { return Get(&State::xRange); }
  int GetYRange() override { return Get(&State::yRange); }
  int Reserved21() override { return 0; }
  int Reserved22() override { return 0; }
  void SetScale(float) override {}
  int Reserved24() override { return 0; }
  int Reserved25() override { return 0; }
  void SetReportFlag(int) override {}
  void SetFlag(int) override {}
  int Reserved28() override { return 0; }
  int Reserved29() override { return 0; }
  int Reserved30() override { return 0; }
  int Reserved31() override { return 0; }
  int Reserved32() override { return 0; }
  int Reserved33() override { return 0; }
  int Reserved34() override { return 0; }
  int Reserved35() override { return 0; }
  int Reserved36() override { return 0; }
  int Reserved37() override { return 0; }
  int Reserved38() override { return 0; }
  int Reserved39() override { return 0; }
  int Reserved40() override { return 0; }
  int Reserved41() override { return 0; }
  int Reserved42() override { return 0; }
  int Reserved43() override { return 0; }
  void SetDeviceMode(int mode) override { Set(&State::lastMode, mode); }
  void SwitchReporting(int on) override { Set(&State::reporting, on); }

 private:
  // The member pointer picks the field, so the simple getters share one locked read.
  static int Get(int State::*field) {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().*field;
  }
  static void Set(int State::*field, int value) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().*field = value;
  }
};

Pen g_pen;
bool g_started = false;  // under S().mutex

void StopThread() {
  State& s = S();
  std::vector<std::thread> ending;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Moving the generation tells the running thread to end; with g_started cleared in the same
    // locked step, the next GetInstance starts a new thread.
    ++s.generation;
    g_started = false;
    s.events.clear();
    s.callback = nullptr;
    s.context = nullptr;
    s.cv.notify_all();
    if (s.thread.joinable()) s.retired.push_back(std::move(s.thread));
    // A stop from inside an event cannot join the thread it runs on: that one waits its turn,
    // and a pen taken again meanwhile gets a thread of its own.
    for (auto it = s.retired.begin(); it != s.retired.end();) {
      if (it->get_id() == std::this_thread::get_id()) {
        ++it;
      } else {
        ending.push_back(std::move(*it));
        it = s.retired.erase(it);
      }
    }
  }
  // Joined after the lock is released, since an ending thread needs it to leave its loop. The join
  // also waits for a callback in progress, so the caller must not hold a lock that callback needs.
  for (auto& t : ending) t.join();
}

// The delivery thread ends when the library is unloaded or the process exits.
// The state is made first, so it is destroyed after this.
struct AtUnload {
  AtUnload() { S(); }
  ~AtUnload() { StopThread(); }
} g_atUnload;
}  // namespace

ROBOT_EXPORT robotpen::IRobotUsbWrapper* GetInstance() {
  std::lock_guard<std::mutex> lock(S().mutex);
  // Repeated calls before a stop return the same pen without a second thread. The generation is
  // read under the lock, so the new thread gets the current one.
  if (!g_started) {
    g_started = true;
    S().thread = std::thread(DeliveryThread, S().generation);
  }
  return &g_pen;
}

ROBOT_EXPORT void DestroyInstance() { StopThread(); }

// Restores settings and counters only: the thread, queued records and registered callback are left
// alone, and DestroyInstance deals with those.
ROBOT_EXPORT void robotpen_testing_Reset() {
  std::lock_guard<std::mutex> lock(S().mutex);
  State& s = S();
  s.deviceCount = 1;
  s.infoOk = 1;
  s.connectResult = 0;
  s.xRange = 21100;
  s.yRange = 13500;
  s.open = 0;
  s.lastMode = -1;
  s.reporting = -1;
  s.connectCalls = 0;
}
ROBOT_EXPORT void robotpen_testing_SetDeviceCount(int n) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().deviceCount = n;
}
ROBOT_EXPORT void robotpen_testing_SetInfoResult(int ok) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().infoOk = ok;
}
ROBOT_EXPORT void robotpen_testing_SetConnectResult(int r) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().connectResult = r;
}
ROBOT_EXPORT void robotpen_testing_SetRanges(int x, int y) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().xRange = x;
  S().yRange = y;
}
ROBOT_EXPORT void robotpen_testing_InjectEvent(const uint8_t* record, int size) {
  std::vector<uint8_t> r(robotpen::kEventRecordSize, 0);
  // Sizes are cut to 56: 3 bytes are followed by 53 zeros, and of 80 bytes the first 56 are kept.
  // A null record or a size of 0 or less gives an all-zero record.
  if (record && size > 0) std::memcpy(r.data(), record, std::min(size, robotpen::kEventRecordSize));
  std::lock_guard<std::mutex> lock(S().mutex);
  // Records can be queued before the pen is taken; they wait for the thread unless a stop clears
  // them first.
  S().events.push_back(std::move(r));
  S().cv.notify_all();
}
ROBOT_EXPORT void robotpen_testing_Flush() {
  std::unique_lock<std::mutex> lock(S().mutex);
  // Without a started thread this returns at once, as nothing would empty the queue. It must not
  // be called from inside an event, whose own delivery keeps the count above zero.
  S().cv.wait(lock, [] { return !g_started || (S().events.empty() && S().delivering == 0); });
}
ROBOT_EXPORT int robotpen_testing_LastMode() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().lastMode;
}
ROBOT_EXPORT int robotpen_testing_Reporting() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().reporting;
}
ROBOT_EXPORT int robotpen_testing_ConnectCalls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().connectCalls;
}
