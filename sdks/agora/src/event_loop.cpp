/*
 * Runs tasks one at a time on a single thread, taking them from a multimap sorted by due time.
 * Post queues one-off tasks under id 0, while Every also records its id in periodic_, and Run
 * queues such a task again before running it. The mutex is free while a task runs, so tasks may
 * call Post, Every or Cancel.
 */
#include "event_loop.h"

namespace agora_sdk {

EventLoop::EventLoop() {
  thread_ = std::thread([this] { Run(); });
}

EventLoop::~EventLoop() { Stop(); }

bool EventLoop::Post(Task task, int delayMs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return false;
    queue_.emplace(Clock::now() + std::chrono::milliseconds(delayMs), Item{0, 0, std::move(task)});
  }
  wake_.notify_all();
  return true;
}

uint64_t EventLoop::Every(int periodMs, Task task, int firstDelayMs) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return 0;
    id = nextId_++;
    periodic_.insert(id);
    // A period of 0 or less becomes 1 ms, so the task is not due again at once.
    queue_.emplace(Clock::now() + std::chrono::milliseconds(firstDelayMs),
                   Item{id, periodMs < 1 ? 1 : periodMs, std::move(task)});
  }
  wake_.notify_all();
  return id;
}

void EventLoop::Cancel(uint64_t id) {
  // Does not wait for a run already under way. The id must come from Every, since 0 would match
  // the queued one-off tasks.
  std::lock_guard<std::mutex> lock(mutex_);
  periodic_.erase(id);
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->second.id == id)
      it = queue_.erase(it);
    else
      ++it;
  }
}

void EventLoop::Stop() {
  std::multimap<Clock::time_point, Item> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    dropped.swap(queue_);
    periodic_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable() && !OnLoopThread()) thread_.join();
  // Tasks are destroyed here, outside the lock.
}

void EventLoop::StopAfterQueued() {
  std::multimap<Clock::time_point, Item> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    left.swap(queue_);
    periodic_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable() && !OnLoopThread()) thread_.join();
  // Due times are ignored: a task posted for 5000 ms ahead runs now.
  for (auto& [due, item] : left)
    if (item.id == 0 && item.task) item.task();
}

void EventLoop::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (queue_.empty()) {
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      continue;
    }
    auto due = queue_.begin()->first;
    if (Clock::now() < due) {
      // Waiting for a task due in 500 ms, a new one due in 100 ms ends the wait, one due in 800 ms
      // does not.
      wake_.wait_until(lock, due, [this, due] {
        return stop_ || (!queue_.empty() && queue_.begin()->first < due);
      });
      continue;
    }
    Item item = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    if (item.id != 0) {
      if (!periodic_.count(item.id)) continue;
      // Re-armed from now: a late tick does not bring a burst of catch-up ticks.
      queue_.emplace(Clock::now() + std::chrono::milliseconds(item.periodMs),
                     Item{item.id, item.periodMs, item.task});
    }
    lock.unlock();
    item.task();
    // Destroys what the task captured before the lock is taken again, so those destructors may
    // call the loop.
    item.task = nullptr;
    lock.lock();
  }
}

}  // namespace agora_sdk
