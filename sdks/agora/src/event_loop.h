#pragma once
// The SDK's event thread: callbacks run here, in time order, with no lock of the SDK held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace agora_sdk {

class EventLoop {
 public:
  using Task = std::function<void()>;
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `task` after `delayMs`; false (and nothing runs) once the loop stopped.
  bool Post(Task task, int delayMs = 0);
  // Runs `task` every `periodMs`, first after `firstDelayMs`, until cancelled; returns its id.
  uint64_t Every(int periodMs, Task task, int firstDelayMs);
  void Cancel(uint64_t id);
  // Ends the thread and drops what is queued; not from the loop's own thread.
  void Stop();
  // Ends the thread, then runs the one-off tasks still queued on the caller's thread.
  void StopAfterQueued();
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Item {
    uint64_t id;  // 0: one-off
    int periodMs;
    Task task;
  };
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, Item> queue_;
  std::set<uint64_t> periodic_;
  uint64_t nextId_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace agora_sdk
