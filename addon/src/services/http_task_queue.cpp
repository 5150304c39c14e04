#include "services/http_task_queue.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "services/json_log.h"
#include "common/http_request.h"
#include "platform/thread.h"

namespace {
void AddonHttpLog(const char* line) { LogCommon("%s", line); }
}  // namespace

HttpTaskQueue& HttpTaskQueue::GetInstance() {
  // Never destroyed, and stopped for good at exit whoever ends the process (the addon's shutdown
  // may have stopped it already; this stop then only writes what was dropped since). Registered
  // once the logger and libcurl's set-up exist, so the worker is joined before they or the
  // settings its transfers read go.
  static HttpTaskQueue* instance = [] {
    JsonLogger::Instance();
    auto* queue = new HttpTaskQueue();
    std::atexit([] { GetInstance().StopForGood(); });
    return queue;
  }();
  return *instance;
}

HttpTaskQueue::HttpTaskQueue() {
  // libcurl's global set-up happens here, before any transfer on the worker.
  QVHttpRequestManager::GetInstance();
  QVHttpRequest::SetLogWriter(&AddonHttpLog);
  std::lock_guard<std::mutex> joinGuard(joinMutex_);
  if (!StartWorker()) stop_ = true;
}

HttpTaskQueue::~HttpTaskQueue() { Stop(); }

bool HttpTaskQueue::StartWorker() {
  int error = 0;
  if (!platform::StartThread(worker_, "HttpTaskQueue", [this] { WorkerLoop(); }, &error)) {
    // No worker: the caller stops the queue, so every task is dropped at once.
    LogCommon("<%s> cannot start its thread: %s", "HttpTaskQueue", std::strerror(error));
    return false;
  }
  running_ = true;
  return true;
}

bool HttpTaskQueue::Post(std::shared_ptr<HttpTask> task) {
  if (!task) return false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!stop_) {
      tasks_.push_back(std::move(task));
      wake_.notify_one();
      return true;
    }
  }
  Drop(std::move(task));
  return false;
}

void HttpTaskQueue::Drop(std::shared_ptr<HttpTask> task) {
  if (!task) return;
  bool held = false;
  std::function<void()> schedule;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (scheduler_) {
      if (held_.empty()) schedule = scheduler_;
      held_.push_back(task);
      held = true;
    }
  }
  if (held) {
    if (schedule) schedule();
    return;
  }
  // No loop to wait for (a queue of its own): dropped here and now.
  std::vector<std::shared_ptr<HttpTask>> one{std::move(task)};
  Deliver(std::move(one));
}

void HttpTaskQueue::SetDropScheduler(std::function<void()> scheduler) {
  std::lock_guard<std::mutex> guard(lock_);
  scheduler_ = std::move(scheduler);
}

void HttpTaskQueue::FlushDropped() {
  std::lock_guard<std::mutex> flushGuard(flushMutex_);
  std::vector<std::shared_ptr<HttpTask>> held;
  {
    std::lock_guard<std::mutex> guard(lock_);
    held.swap(held_);
  }
  Deliver(std::move(held));
}

void HttpTaskQueue::Deliver(std::vector<std::shared_ptr<HttpTask>> dropped) {
  // Lines grouped by cache in first-seen order; tasks without a cache are dropped one by one.
  std::vector<std::pair<HttpDropCache*, std::vector<std::string>>> caches;
  for (auto& task : dropped) {
    HttpDropCache* cache = task->DropCache();
    if (!cache) {
      task->OnDropped();
      continue;
    }
    auto it = caches.begin();
    while (it != caches.end() && it->first != cache) ++it;
    if (it == caches.end()) it = caches.insert(caches.end(), {cache, {}});
    task->DropLines(it->second);
  }
  for (auto& [cache, lines] : caches)
    if (!lines.empty()) cache->CacheLines(lines);
}

void HttpTaskQueue::Stop() {
  std::lock_guard<std::mutex> joinGuard(joinMutex_);
  running_ = false;
  std::vector<std::shared_ptr<HttpTask>> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
    dropped.assign(std::make_move_iterator(tasks_.begin()), std::make_move_iterator(tasks_.end()));
    tasks_.clear();
  }
  wake_.notify_all();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  // Held drops came after the waiting tasks were posted: they go after them.
  std::lock_guard<std::mutex> flushGuard(flushMutex_);
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& task : held_) dropped.push_back(std::move(task));
    held_.clear();
  }
  Deliver(std::move(dropped));
}

void HttpTaskQueue::StopForGood() {
  {
    std::lock_guard<std::mutex> joinGuard(joinMutex_);
    forGood_ = true;
  }
  Stop();
}

bool HttpTaskQueue::Restart() {
  std::lock_guard<std::mutex> joinGuard(joinMutex_);
  if (forGood_) return false;
  FlushDropped();
  if (!stop_) return true;
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) return false;
    worker_.join();
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = false;
  }
  if (StartWorker()) return true;
  std::lock_guard<std::mutex> guard(lock_);
  stop_ = true;
  return false;
}

void HttpTaskQueue::WorkerLoop() {
  for (;;) {
    std::shared_ptr<HttpTask> task;
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [this] { return stop_.load() || !tasks_.empty(); });
      // Once stopping, nothing more goes out, not even a task that was already waiting.
      if (stop_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task->SetAbortFlag(&stop_);
    bool ok = task->Run();
    task->OnFinish(ok);
  }
}
