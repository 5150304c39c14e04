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

void MessageWindow::Drop(const Item& item) {
  if (item.free) item.free(item.wParam, item.lParam);
  if (item.deleter) {
    (*item.deleter)(item.wParam, item.lParam);
    delete item.deleter;
  }
}

bool MessageWindow::Enqueue(const Item& item) {
  bool wake;
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_.load() || (!item.send && queue_.size() >= postLimit_)) return false;
    queue_.push_back(item);
    // Once one poster has woken the owner for what is queued, the others leave at once, without
    // the futex traffic of a wake per message. Until then every poster wakes it: one that is
    // descheduled before its wake holds nobody's message back.
    wake = !signalled_;
    epoch = takeEpoch_;
    if (wake) ++wakers_;
  }
  if (wake) WakeAndRelease(epoch);
  return true;
}

void MessageWindow::WakeAndRelease(uint64_t epoch) {
  // Outside the lock, so posters never wait behind a wake; Close() waits for it instead.
  Wake();
  std::lock_guard<std::mutex> lock(mutex_);
  // Still before the owner's next take: that take will see what is queued now.
  if (epoch == takeEpoch_) signalled_ = true;
  if (--wakers_ == 0) wakersDone_.notify_all();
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
    ++wakers_;
  }
  WakeAndRelease(UINT64_MAX);
  return true;
}

bool MessageWindow::KillTimer(uint32_t id) {
  bool found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    found = timers_.erase(id) > 0;
    if (found) ++wakers_;
  }
  if (found) WakeAndRelease(UINT64_MAX);
  return found;
}

void MessageWindow::Close() {
  std::vector<Item> dropped;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    open_.store(false);
    dropped.reserve(queue_.size());
    while (!queue_.empty()) dropped.push_back(queue_.pop_front());
    timers_.clear();
    for (auto& item : dropped) {
      if (item.send) item.send->done = true;
    }
    // Once this returns no poster is still inside the window.
    wakersDone_.wait(lock, [&] { return wakers_ == 0; });
  }
  sendDone_.notify_all();
  for (auto& item : dropped) Drop(item);
}

LRESULT MessageWindow::Dispatch(uint32_t msg, WPARAM w, LPARAM l) {
  return handler_ ? handler_(msg, w, l) : 0;
}

void MessageWindow::SetPostLimit(size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  postLimit_ = limit;
}

bool MessageWindow::MessagesPending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !queue_.empty();
}

std::optional<MessageWindow::Clock::time_point> MessageWindow::Pump(size_t maxMessages) {
  // Messages first: what was queued when the pump began (up to the budget) is taken as one
  // batch under one lock and handled without it, so handlers may post, send to other windows
  // or change timers. Posts that arrive meanwhile wait for the loop's next turn, so they cannot
  // hold the owner thread for ever.
  std::vector<Item> batch;
  batch.swap(spareBatch_);  // a nested pump finds no spare and uses storage of its own
  batch.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = std::min(queue_.size(), maxMessages);
    for (size_t i = 0; i < n; ++i) batch.push_back(queue_.pop_front());
    // Posts from now on wake the owner again (with messages left the loop also pumps once
    // more); a wake still under way for what was just taken no longer counts.
    signalled_ = false;
    ++takeEpoch_;
  }
  size_t i = 0;
  for (; i < batch.size() && open_.load(); ++i) {
    const Item& item = batch[i];
    LRESULT r = Dispatch(item.msg, item.wParam, item.lParam);
    delete item.deleter;  // delivered: the handler owns the payload
    if (item.send) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        item.send->result = r;
        item.send->done = true;
      }
      sendDone_.notify_all();
    }
  }
  if (i < batch.size()) {
    // Closed by a handler or another thread: the rest goes as if it had still been queued.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t k = i; k < batch.size(); ++k)
        if (batch[k].send) batch[k].send->done = true;
    }
    sendDone_.notify_all();
    for (size_t k = i; k < batch.size(); ++k) Drop(batch[k]);
  }
  batch.clear();
  if (spareBatch_.capacity() < batch.capacity()) spareBatch_.swap(batch);
  // Then due timers; a timer killed or re-armed by an earlier tick's handler is skipped.
  std::vector<std::pair<uint32_t, uint64_t>> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = Clock::now();
    for (auto& [id, t] : timers_) {
      if (t.due <= now) {
        due.emplace_back(id, t.generation);
        t.due = now + t.interval;
      }
    }
  }
  for (auto [id, generation] : due) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = timers_.find(id);
      if (it == timers_.end() || it->second.generation != generation) continue;
    }
    Dispatch(WM_TIMER, id, 0);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Clock::time_point> next;
  for (auto& [id, t] : timers_) {
    if (!next || t.due < *next) next = t.due;
  }
  return next;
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
