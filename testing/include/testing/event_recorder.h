#pragma once
// Collects events (texts) from any thread; tests wait for them with a bound.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class EventRecorder {
 public:
  void Add(std::string event) {
    // Notified under the lock: a waiter that wakes may end the recorder at once.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  // Waits (bounded) until at least `count` events arrived.
  bool WaitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }
  // Waits (bounded) until `done(events)` holds for the events so far.
  template <class Done>
  bool WaitUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::vector<std::string>& events = events_;
    return cv_.wait_for(lock, limit, [&] { return done(events); });
  }
  // Waits (bounded) until `event` arrived `count` times.
  bool WaitForEvent(const std::string& event, size_t count = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitUntil(
        [&](const std::vector<std::string>& events) {
          size_t n = 0;
          for (const auto& e : events) n += e == event;
          return n >= count;
        },
        limit);
  }
  // The same, then the events so far.
  std::vector<std::string> WaitForEvents(
      size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    WaitFor(count, limit);
    return Events();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace testsupport
