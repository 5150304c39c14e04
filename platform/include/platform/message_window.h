#pragma once
// Message windows: numbered messages with two pointer-sized words, delivered in posting order on
// the window's owner thread.
//  - Post: from any thread; queued. A posted payload that the receiver owns is freed by the
//    handler; when the window closes with it still queued, the queue frees it through the
//    deleter given with the post.
//  - Send: from any thread; blocks until the owner thread has handled it and returns the
//    handler's result. On the owner thread it runs inline. A send to a closed window returns 0.
//  - Timers by id: SetTimer from any thread (re)arms a periodic timer; each tick is delivered as
//    the message WM_TIMER with wParam = id, through the same handler.
// Owner loops (a plain thread here; libuv and Qt adapters elsewhere) subclass MessageWindow,
// implement Wake() and call Pump() on their thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {

using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

constexpr uint32_t WM_TIMER = 0x0113;
constexpr uint32_t WM_USER = 0x0400;

class MessageWindow {
 public:
  using Handler = std::function<LRESULT(uint32_t msg, WPARAM wParam, LPARAM lParam)>;
  // Frees what a posted message owns when it is dropped undelivered.
  using Deleter = std::function<void(WPARAM wParam, LPARAM lParam)>;

  explicit MessageWindow(Handler handler);
  virtual ~MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  // A window whose posters may outrun it bounds its queue, as a window's queue is bounded:
  // beyond `limit` queued messages a post is refused (false) and the caller still owns its
  // payload. Unbounded unless set.
  void SetPostLimit(size_t limit);
  bool Post(uint32_t msg, WPARAM wParam = 0, LPARAM lParam = 0, Deleter deleter = nullptr);
  LRESULT Send(uint32_t msg, WPARAM wParam = 0, LPARAM lParam = 0);
  bool SetTimer(uint32_t id, uint32_t intervalMs);
  bool KillTimer(uint32_t id);
  bool IsOwnerThread() const;
  bool IsOpen() const { return open_.load(); }
  // Stops accepting messages, frees queued payloads, wakes blocked senders, drops timers.
  void Close();

 protected:
  using Clock = std::chrono::steady_clock;
  // Called from any thread when the owner loop must run Pump() soon (new message, timer change);
  // may be called with the window's lock held, so it must not call back into the window.
  // Subclasses call Close() first in their destructor.
  virtual void Wake() = 0;
  // Owner thread: marks the calling thread as the owner.
  void BindOwnerThread();
  // Owner thread: delivers the messages queued when it began (at most `maxMessages` of them) and
  // every due timer; returns when the next timer is due (nullopt: no timer). With messages left
  // over, MessagesPending() is true and the loop should pump again after its other work.
  std::optional<Clock::time_point> Pump(size_t maxMessages = SIZE_MAX);
  bool MessagesPending() const;

 private:
  struct Item {
    uint32_t msg;
    WPARAM wParam;
    LPARAM lParam;
    Deleter deleter;
    // Set for sends: the sender waits on it.
    struct SendState* send = nullptr;
  };
  struct Timer {
    std::chrono::milliseconds interval;
    Clock::time_point due;
    uint64_t generation;
  };
  LRESULT Dispatch(uint32_t msg, WPARAM w, LPARAM l);

  Handler handler_;
  std::atomic<bool> open_{true};
  std::atomic<std::thread::id> owner_{};
  mutable std::mutex mutex_;
  std::condition_variable sendDone_;
  std::deque<Item> queue_;
  size_t postLimit_ = SIZE_MAX;
  std::map<uint32_t, Timer> timers_;
  uint64_t timerGeneration_ = 0;
};

// A message window whose owner is a thread of its own; used by services without a UI and tests.
class ThreadMessageWindow : public MessageWindow {
 public:
  explicit ThreadMessageWindow(Handler handler);
  ~ThreadMessageWindow() override;
  // Closes the window and joins its thread. Safe to call twice; not from the owner thread.
  void Stop();

 protected:
  void Wake() override;

 private:
  void Run();
  std::mutex wakeMutex_;
  std::condition_variable wakeCv_;
  bool woken_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace platform
