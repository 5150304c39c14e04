#pragma once
// Tests: a bridge window on a thread of its own, and a recorder of the events it delivers.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bridge_window.h"

class EventRecorder {
 public:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Waits (bounded) until at least n events arrived; returns them.
  std::vector<std::string> WaitFor(size_t n, std::chrono::milliseconds limit =
                                                 std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

inline platform::MessageWindow* MakeThreadBridgeWindow(EventRecorder& recorder) {
  bridge::SetWindowFactory([](bridge::Handler h) {
    return std::make_unique<platform::ThreadMessageWindow>(std::move(h));
  });
  bridge::SetJsEventSink([&recorder](const std::string& e) { recorder.Add(e); });
  return bridge::CreateMainWindow();
}
