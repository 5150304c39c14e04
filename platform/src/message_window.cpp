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

bool MessageWindow::Post(uint32_t msg, WPARAM wParam, LPARAM lParam, Deleter deleter) {
  // Wake under the lock: once Close() has returned no poster is still inside the window.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_.load() || queue_.size() >= postLimit_) return false;
  queue_.push_back(Item{msg, wParam, lParam, std::move(deleter), nullptr});
  Wake();
  return true;
}

LRESULT MessageWindow::Send(uint32_t msg, WPARAM wParam, LPARAM lParam) {
  if (!open_.load()) return 0;
  if (IsOwnerThread()) return Dispatch(msg, wParam, lParam);
  SendState state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_.load()) return 0;
    queue_.push_back(Item{msg, wParam, lParam, nullptr, &state});
  }
  Wake();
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
  }
  Wake();
  return true;
}

bool MessageWindow::KillTimer(uint32_t id) {
  bool found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    found = timers_.erase(id) > 0;
  }
  if (found) Wake();
  return found;
}

void MessageWindow::Close() {
  std::deque<Item> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.store(false);
    dropped.swap(queue_);
    timers_.clear();
    for (auto& item : dropped) {
      if (item.send) item.send->done = true;
    }
  }
  sendDone_.notify_all();
  for (auto& item : dropped) {
    if (item.deleter) item.deleter(item.wParam, item.lParam);
  }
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
  // Messages first, each taken under the lock and handled without it, so handlers may post,
  // send to other windows or change timers. Only what was queued when the pump began is
  // handled now: posts that keep arriving meanwhile woke the loop and wait for its next turn,
  // so they cannot hold the owner thread for ever.
  size_t budget;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    budget = std::min(queue_.size(), maxMessages);
  }
  for (; budget > 0; --budget) {
    Item item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) break;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    LRESULT r = Dispatch(item.msg, item.wParam, item.lParam);
    if (item.send) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        item.send->result = r;
        item.send->done = true;
      }
      sendDone_.notify_all();
    }
  }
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
