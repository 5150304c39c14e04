#include "platform/message_window.h"

#include <algorithm>

namespace platform {

struct SendState {
  bool done = false;
  LRESULT result = 0;
};

MessageWindow::MessageWindow(Handler handler) : handler_(std::move(handler)) {}

MessageWindow::~MessageWindow() { Close(); }

bool MessageWindow::IsOwnerThread() const { return owner_.load() == std::this_thread::get_id(); }

void MessageWindow::BindOwnerThread() { owner_.store(std::this_thread::get_id()); }

void MessageWindow::ItemRing::push_back(const Item& item) {
  if (size_ == slots_.size()) {
    // Full: grow to twice the size, oldest first. Happens only while the queue reaches a new
    // depth; afterwards the storage is reused.
    std::vector<Item> grown;
    grown.reserve(std::max<size_t>(64, slots_.size() * 2));
    for (size_t i = 0; i < size_; ++i) grown.push_back(slots_[(head_ + i) % slots_.size()]);
    grown.resize(grown.capacity());
    slots_.swap(grown);
    head_ = 0;
  }
  slots_[(head_ + size_) % slots_.size()] = item;
  ++size_;
}

MessageWindow::Item MessageWindow::ItemRing::pop_front() {
  Item item = slots_[head_];
  head_ = (head_ + 1) % slots_.size();
  --size_;
  return item;
}

void MessageWindow::ItemRing::swap(ItemRing& other) noexcept {
  slots_.swap(other.slots_);
  std::swap(head_, other.head_);
  std::swap(size_, other.size_);
}

void MessageWindow::Drop(const Item& item) {
  if (item.free) item.free(item.wParam, item.lParam);
  if (item.deleter) {
    (*item.deleter)(item.wParam, item.lParam);
    delete item.deleter;
  }
}

void MessageWindow::DropAll(ItemRing& items) {
  while (!items.empty()) Drop(items.pop_front());
}

void MessageWindow::ReleaseSenders(const ItemRing& items) {
  items.ForEach([](const Item& item) {
    if (item.send) item.send->done = true;
  });
}

bool MessageWindow::Enqueue(const Item& item) {
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_.load(std::memory_order_relaxed) || (!item.send && queue_.size() >= postLimit_))
      return false;
    queue_.push_back(item);
    queued_.store(queue_.size(), std::memory_order_relaxed);
    // Once one poster's wake has returned for what the owner will take next, the others leave at
    // once: no wake, no second lock. Until then every poster wakes it, so one descheduled before
    // its wake holds nobody's message back.
    if (signalledEpoch_.load(std::memory_order_acquire) == takeEpoch_) return true;
    epoch = takeEpoch_;
    wakers_.fetch_add(1);
  }
  WakeAndLeave(epoch);
  return true;
}

void MessageWindow::WakeAndLeave(uint64_t epoch) {
  // Outside the lock, so posters never wait behind a wake; Close() waits for it instead.
  Wake();
  if (epoch != 0) {
    // Takes only move forward: a wake that returns after a later take records nothing new.
    uint64_t seen = signalledEpoch_.load(std::memory_order_relaxed);
    while (seen < epoch && !signalledEpoch_.compare_exchange_weak(
                               seen, epoch, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }
  // Without Close() waiting this is the poster's last touch of the window.
  uint32_t count = wakers_.load();
  while (!(count & kClosing)) {
    if (wakers_.compare_exchange_weak(count, count - 1)) return;
  }
  // Close() waits: count down under its lock, so it cannot miss the notification nor return
  // (and let the window go) before this poster is done with it.
  std::lock_guard<std::mutex> lock(mutex_);
  if (wakers_.fetch_sub(1) == (kClosing | 1)) wakersDone_.notify_all();
}

bool MessageWindow::Post(uint32_t msg, WPARAM wParam, LPARAM lParam, FreeFn free) {
  return Enqueue(Item{msg, wParam, lParam, free, nullptr, nullptr});
}

bool MessageWindow::PostWithDeleter(uint32_t msg, WPARAM wParam, LPARAM lParam, Deleter deleter) {
  auto* owned = deleter ? new Deleter(std::move(deleter)) : nullptr;
  if (Enqueue(Item{msg, wParam, lParam, nullptr, owned, nullptr})) return true;
  delete owned;  // refused: the caller still owns the payload
  return false;
}

LRESULT MessageWindow::Send(uint32_t msg, WPARAM wParam, LPARAM lParam) {
  if (!open_.load()) return 0;
  if (IsOwnerThread()) return Dispatch(msg, wParam, lParam);
  SendState state;
  if (!Enqueue(Item{msg, wParam, lParam, nullptr, nullptr, &state})) return 0;
  std::unique_lock<std::mutex> lock(mutex_);
  sendDone_.wait(lock, [&] { return state.done; });
  return state.result;
}

bool MessageWindow::SetTimer(uint32_t id, uint32_t intervalMs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_.load()) return false;
    auto interval = std::chrono::milliseconds(intervalMs == 0 ? 1 : intervalMs);
    timers_[id] = Timer{interval, Clock::now() + interval, ++timerGeneration_};
    wakers_.fetch_add(1);
  }
  WakeAndLeave(0);
  return true;
}

bool MessageWindow::KillTimer(uint32_t id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (timers_.erase(id) == 0) return false;
    // A closed window has no timers left to erase, so it is still open here.
    wakers_.fetch_add(1);
  }
  WakeAndLeave(0);
  return true;
}

void MessageWindow::Close() {
  ItemRing dropped;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    open_.store(false);
    if (IsOwnerThread()) {
      // Closed from inside a handler: what the running pumps hold goes first, oldest first (the
      // outermost pump took its batch before any inner one), then the queue. The senders being
      // handled are let go now: their handler may never return.
      std::vector<PumpFrame*> frames;
      for (PumpFrame* f = pumps_; f; f = f->outer) frames.push_back(f);
      for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        PumpFrame& frame = **it;
        if (frame.handled) {
          frame.handled->result = 0;
          frame.handled->done = true;
          frame.handled = nullptr;
        }
        while (!frame.batch->empty()) dropped.push_back(frame.batch->pop_front());
      }
    }
    while (!queue_.empty()) dropped.push_back(queue_.pop_front());
    queued_.store(0, std::memory_order_relaxed);
    timers_.clear();
    ReleaseSenders(dropped);
    // Once this returns no poster is still inside the window.
    wakers_.fetch_or(kClosing);
    wakersDone_.wait(lock, [&] { return (wakers_.load() & ~kClosing) == 0; });
  }
  sendDone_.notify_all();
  DropAll(dropped);
}

LRESULT MessageWindow::Dispatch(uint32_t msg, WPARAM w, LPARAM l) {
  return handler_ ? handler_(msg, w, l) : 0;
}

void MessageWindow::SetPostLimit(size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  postLimit_ = limit;
}

bool MessageWindow::MessagesPending() const { return queued_.load(std::memory_order_relaxed) != 0; }

std::optional<MessageWindow::Clock::time_point> MessageWindow::Pump(size_t maxMessages) {
  // Messages first: what was queued when the pump began (up to the budget) is taken as one
  // batch under one lock and handled without it, so handlers may post, send to other windows
  // or change timers. Posts that arrive meanwhile wait for the loop's next turn, so they cannot
  // hold the owner thread for ever.
  ItemRing batch;
  batch.swap(spareBatch_);  // a nested pump finds no spare and uses storage of its own
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() <= maxMessages) {
      batch.swap(queue_);  // all of it: the queue keeps the batch's empty storage
    } else {
      for (size_t i = 0; i < maxMessages; ++i) batch.push_back(queue_.pop_front());
    }
    queued_.store(queue_.size(), std::memory_order_relaxed);
    // Posts from now on wake the owner again (with messages left the loop also pumps once
    // more); a wake still under way for what was just taken no longer counts.
    ++takeEpoch_;
  }
  PumpFrame frame{&batch, nullptr, pumps_};
  struct FrameScope {
    MessageWindow* window;
    PumpFrame* frame;
    ~FrameScope() { window->pumps_ = frame->outer; }
  } scope{this, &frame};
  pumps_ = &frame;
  while (!batch.empty() && open_.load()) {
    const Item item = batch.pop_front();
    frame.handled = item.send;
    LRESULT r = Dispatch(item.msg, item.wParam, item.lParam);
    delete item.deleter;  // delivered: the handler owns the payload
    // Null when a close inside the handler already let the sender go.
    if (SendState* send = frame.handled) {
      frame.handled = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        send->result = r;
        send->done = true;
      }
      sendDone_.notify_all();
    }
  }
  if (!batch.empty()) {
    // Closed by a handler or another thread: the rest goes as if it had still been queued.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ReleaseSenders(batch);
    }
    sendDone_.notify_all();
    DropAll(batch);
  }
  spareBatch_.swap(batch);  // both empty now: the storage is kept for the next pump
  return RunDueTimers();
}

std::optional<MessageWindow::Clock::time_point> MessageWindow::RunDueTimers() {
  // Due timers are found, re-armed and the next due time read under one lock; a timer killed or
  // re-armed by an earlier tick's handler is skipped.
  std::vector<std::pair<uint32_t, uint64_t>> due;
  auto nextDue = [this] {
    std::optional<Clock::time_point> next;
    for (auto& [id, t] : timers_) {
      if (!next || t.due < *next) next = t.due;
    }
    return next;
  };
  std::optional<Clock::time_point> next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = Clock::now();
    for (auto& [id, t] : timers_) {
      if (t.due <= now) {
        due.emplace_back(id, t.generation);
        t.due = now + t.interval;
      }
    }
    next = nextDue();
  }
  if (due.empty()) return next;
  for (auto [id, generation] : due) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = timers_.find(id);
      if (it == timers_.end() || it->second.generation != generation) continue;
    }
    Dispatch(WM_TIMER, id, 0);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return nextDue();
}

ThreadMessageWindow::ThreadMessageWindow(Handler handler) : MessageWindow(std::move(handler)) {
  thread_ = std::thread([this] { Run(); });
}

ThreadMessageWindow::~ThreadMessageWindow() { Stop(); }

void ThreadMessageWindow::Stop() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    stop_.store(true);
    woken_ = true;
  }
  wakeCv_.notify_all();
  if (thread_.joinable()) thread_.join();
  Close();
}

void ThreadMessageWindow::Wake() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    woken_ = true;
  }
  wakeCv_.notify_all();
}

void ThreadMessageWindow::Run() {
  BindOwnerThread();
  while (!stop_.load()) {
    auto next = Pump();
    std::unique_lock<std::mutex> lock(wakeMutex_);
    auto ready = [&] { return woken_ || stop_.load(); };
    if (next)
      wakeCv_.wait_until(lock, *next, ready);
    else
      wakeCv_.wait(lock, ready);
    woken_ = false;
  }
  // Senders still waiting are released by Close().
}

}  // namespace platform
