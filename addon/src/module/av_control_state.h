#pragma once
// The state behind CAVControl, grouped by who reads it and which lock guards it. One instance
// lives for the process (State()); the free functions of av_control.h are its interface.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "av_control.h"

namespace CAVControl {

// Who the module is and which lesson it is in: written on the JavaScript thread, read as
// snapshots from any thread.
class ModuleState {
 public:
  Identity identity() const;
  void UpdateIdentity(const std::function<void(Identity&)>& change);
  Lesson lesson() const;
  void SetLesson(const Lesson& lesson);
  uint32_t classroomWindow() const;
  void SetClassroomWindow(uint32_t window);
  // Back to the state at load.
  void Clear();

  std::atomic<int32_t> requestedType{0};
  std::atomic<bool> systemInfoKeyPoint{true};

 private:
  mutable std::mutex mu_;
  Identity identity_;             // guarded by mu_
  Lesson lesson_;                 // guarded by mu_
  uint32_t classroomWindow_ = 0;  // guarded by mu_
};

// EnterRoom, LeaveRoom and SendClose broadcast a room change; waiters hold mu() and wait on
// signal() until count() moves.
class RoomChange {
 public:
  std::mutex& mu() { return mu_; }
  std::condition_variable& signal() { return signal_; }
  void Broadcast();
  // Caller holds mu().
  uint64_t count() const { return count_; }

 private:
  std::mutex mu_;
  std::condition_variable signal_;
  uint64_t count_ = 0;  // guarded by mu_
};

// The device-presence check: one thread per process, started by InitModule. SendClose waits
// for it a bounded time; the exit hook joins it.
class PresenceCheck {
 public:
  // Set before InitModule starts the check (the check's thread reads it).
  void SetQuery(std::function<DevicePresence()> query) { query_ = std::move(query); }
  const std::function<DevicePresence()>& query() const { return query_; }
  void StartOnce(std::function<void()> check);
  // With `bounded`, gives up after `wait` (the thread is joined later, unbounded).
  void Join(bool bounded, std::chrono::milliseconds wait);
  // Back to the state at load; joins a thread still running.
  void Clear();

 private:
  // Owned by the JavaScript thread (InitModule, SendClose, the exit hook).
  std::function<DevicePresence()> query_;
  std::thread thread_;
  bool started_ = false;

  std::mutex mu_;
  std::condition_variable doneCv_;
  bool done_ = false;  // guarded by mu_
};

struct AvControlState {
  ModuleState module;
  RoomChange roomChange;
  PresenceCheck presence;
};
AvControlState& State();

}  // namespace CAVControl
