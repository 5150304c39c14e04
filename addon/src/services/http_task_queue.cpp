#include "services/http_task_queue.h"

#include <cstdlib>
#include <cstring>

#include "services/json_log.h"
#include "common/http_request.h"
#include "platform/thread.h"

namespace {
void AddonHttpLog(const char* line) { LogCommon("%s", line); }
}  // namespace

HttpTaskQueue& HttpTaskQueue::GetInstance() {
  // Never destroyed, and stopped at exit whoever ends the process (the addon's shutdown may have
  // stopped it already; a second stop does nothing). Registered once the logger and libcurl's
  // set-up exist, so the worker is joined before they or the settings its transfers read go.
  static HttpTaskQueue* instance = [] {
    JsonLogger::Instance();
    auto* queue = new HttpTaskQueue();
    std::atexit([] { GetInstance().Stop(); });
    return queue;
  }();
  return *instance;
}

HttpTaskQueue::HttpTaskQueue() {
  // libcurl's global set-up happens here, before any transfer on the worker.
  QVHttpRequestManager::GetInstance();
  QVHttpRequest::SetLogWriter(&AddonHttpLog);
  int error = 0;
  if (!platform::StartThread(
          worker_, "HttpTaskQueue", [this] { WorkerLoop(); }, &error)) {
    // No worker: the queue is stopped from the start, so every task is dropped at once.
    LogCommon("<%s> cannot start its thread: %s", "HttpTaskQueue", std::strerror(error));
    running_ = false;
    stop_ = true;
  }
}

HttpTaskQueue::~HttpTaskQueue() { Stop(); }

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
  task->OnDropped();
  return false;
}

void HttpTaskQueue::Stop() {
  std::lock_guard<std::mutex> joinGuard(joinMutex_);
  running_ = false;
  std::deque<std::shared_ptr<HttpTask>> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
    dropped.swap(tasks_);
  }
  wake_.notify_all();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  for (auto& task : dropped) task->OnDropped();
}

void HttpTaskQueue::WorkerLoop() {
  while (running_) {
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
