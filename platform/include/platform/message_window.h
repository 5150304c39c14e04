#pragma once
// Message windows: numbered messages with two pointer-sized words, delivered in posting order on
// the window's owner thread.
//  - Post: from any thread; queued. A posted payload that the receiver owns is freed by the
//    handler; when the window closes with it still queued, the queue frees it through the
//    deleter given with the post.
//  - Send: from any thread; blocks until the owner thread has handled it and returns the
//    handler's result. On the owner thread it runs inline. A send to a closed window returns 0.
//    When the owner thread closes the window from inside the handling of a send (the process
//    ends in the handler, which may never return), that sender is let go at once with 0.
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
#include <type_traits>
#include <utility>
#include <vector>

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
  // The same as a plain function: the hot posting paths carry one without building a
  // std::function per message.
  using FreeFn = void (*)(WPARAM wParam, LPARAM lParam);

  explicit MessageWindow(Handler handler);
  virtual ~MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  // A window whose posters may outrun it bounds its queue, as a window's queue is bounded:
  // beyond `limit` queued messages a post is refused (false) and the caller still owns its
  // payload. Unbounded unless set.
  void SetPostLimit(size_t limit);
  bool Post(uint32_t msg, WPARAM wParam = 0, LPARAM lParam = 0, FreeFn free = nullptr);
  // Any other deleter (one that captures, or a Deleter); plain functions and lambdas without
  // captures take the overload above.
  template <class F,
            std::enable_if_t<
                !std::is_convertible_v<F, FreeFn> && std::is_constructible_v<Deleter, F>, int> = 0>
  bool Post(uint32_t msg, WPARAM wParam, LPARAM lParam, F&& deleter) {
    return PostWithDeleter(msg, wParam, lParam, Deleter(std::forward<F>(deleter)));
  }
  LRESULT Send(uint32_t msg, WPARAM wParam = 0, LPARAM lParam = 0);
  bool SetTimer(uint32_t id, uint32_t intervalMs);
  bool KillTimer(uint32_t id);
  bool IsOwnerThread() const;
  bool IsOpen() const { return open_.load(); }
  // Stops accepting messages, frees queued payloads, wakes blocked senders, drops timers. On the
  // owner thread inside a handler, the senders and payloads that handler's pump still holds go
  // too, in order; from another thread the sender being handled waits for its result.
  void Close();

 protected:
  using Clock = std::chrono::steady_clock;
  // Called from any thread when the owner loop must run Pump() soon (new message, timer change);
  // never with the window's lock held, and as a rule once for the messages queued until the
  // owner takes them; it must not call back into the window. Close() returns only once no poster is
  // still inside Wake(), and none enters it afterwards: an adapter may release what Wake() uses
  // once Close() has returned. Subclasses call Close() first in their destructor.
  virtual void Wake() = 0;
  // Owner thread: marks the calling thread as the owner.
  void BindOwnerThread();
  // Owner thread: delivers the messages queued when it began (at most `maxMessages` of them,
  // taken as one batch under one lock) and every due timer; returns when the next timer is due
  // (nullopt: no timer). With messages left over, MessagesPending() is true and the loop must
  // pump again after its other work: no further Wake() comes for them.
  std::optional<Clock::time_point> Pump(size_t maxMessages = SIZE_MAX);
  bool MessagesPending() const;

 private:
  // Plain data, so the queue and the batches move messages by copy.
  struct Item {
    uint32_t msg;
    WPARAM wParam;
    LPARAM lParam;
    FreeFn free;
    Deleter* deleter;  // owned; only for deleters that are not plain functions
    // Set for sends: the sender waits on it.
    struct SendState* send;
  };
  // A ring of queued messages that keeps its storage across turns.
  class ItemRing {
   public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void push_back(const Item& item);
    Item pop_front();
    void swap(ItemRing& other) noexcept;
    template <class F>
    void ForEach(F f) const {
      for (size_t i = 0; i < size_; ++i) f(slots_[(head_ + i) % slots_.size()]);
    }

   private:
    std::vector<Item> slots_;
    size_t head_ = 0, size_ = 0;
  };
  // One running Pump() on the owner thread (pumps nest when a handler pumps again).
  struct PumpFrame {
    ItemRing* batch;            // what this pump has taken and not yet handled
    struct SendState* handled;  // the sender whose message is being handled, or null
    PumpFrame* outer;
  };
  struct Timer {
    std::chrono::milliseconds interval;
    Clock::time_point due;
    uint64_t generation;
  };
  LRESULT Dispatch(uint32_t msg, WPARAM w, LPARAM l);
  bool PostWithDeleter(uint32_t msg, WPARAM wParam, LPARAM lParam, Deleter deleter);
  bool Enqueue(const Item& item);
  // Called after Enqueue or a timer change counted a waker, without the lock: wakes the owner,
  // then records that the take `epoch` needs no other wake (0: a timer change, nothing to record)
  // and leaves.
  void WakeAndLeave(uint64_t epoch);
  static void Drop(const Item& item);
  static void DropAll(ItemRing& items);
  // Releases the senders among `items` (caller holds the lock).
  static void ReleaseSenders(const ItemRing& items);
  std::optional<Clock::time_point> RunDueTimers();

  static constexpr uint32_t kClosing = 1u << 31;

  Handler handler_;
  std::atomic<bool> open_{true};
  std::atomic<std::thread::id> owner_{};
  mutable std::mutex mutex_;
  std::condition_variable sendDone_;    // with mutex_
  std::condition_variable wakersDone_;  // with mutex_
  ItemRing queue_;                      // guarded by mutex_
  // Copy of queue_.size(), written under mutex_, read without it.
  std::atomic<size_t> queued_{0};
  // Counts the owner's takes of messages (from 1); guarded by mutex_.
  uint64_t takeEpoch_ = 1;
  // The latest take for which a poster's Wake() has returned: until the owner takes again, later
  // posters leave without waking it. Raised without the lock after the wake, read under it;
  // a poster descheduled before its wake thus never holds back another's message.
  std::atomic<uint64_t> signalledEpoch_{0};
  // Posters inside Wake(), plus kClosing once Close() waits for them. Counted up under mutex_
  // (only while open), counted down without it unless Close() is waiting.
  std::atomic<uint32_t> wakers_{0};
  size_t postLimit_ = SIZE_MAX;       // guarded by mutex_
  ItemRing spareBatch_;               // owner thread: a batch's storage, kept between pumps
  PumpFrame* pumps_ = nullptr;        // owner thread: the innermost running pump
  std::map<uint32_t, Timer> timers_;  // guarded by mutex_
  uint64_t timerGeneration_ = 0;      // guarded by mutex_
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
