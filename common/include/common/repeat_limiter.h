#pragma once
// Says a repeated event once per interval: the first event is due at once, the ones after it at
// most once per interval, each due one carrying how many were held back since the last.
#include <chrono>
#include <cstdint>
#include <mutex>

class RepeatLimiter {
 public:
  explicit RepeatLimiter(std::chrono::milliseconds interval) : interval_(interval) {}

  // True when this event should be told; `heldBack` gets the events not told since the last one.
  bool Due(uint64_t* heldBack = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (told_ && now - last_ < interval_) {
      ++heldBack_;
      return false;
    }
    if (heldBack) *heldBack = heldBack_;
    heldBack_ = 0;
    last_ = now;
    told_ = true;
    return true;
  }
  // The next event is due at once again (the condition cleared).
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    told_ = false;
    heldBack_ = 0;
  }

 private:
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_{};
  bool told_ = false;
  uint64_t heldBack_ = 0;
};
