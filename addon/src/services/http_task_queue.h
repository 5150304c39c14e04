#pragma once
// The addon's HTTP work: tasks posted from any thread run one at a time, in posting order, on
// one worker thread, so that no JavaScript method or engine callback waits for the network.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

// The client version that the addon's services report.
inline constexpr const char* kAddonClientVersion = "2.2.3";

class HttpTask {
 public:
  virtual ~HttpTask() = default;
  virtual bool Run() { return true; }
  virtual void OnFinish(bool ok) {}
  // The task will never run: the queue stopped before it (waiting at Stop, or posted after).
  // Runs on the thread that stopped or posted, never beside the worker.
  virtual void OnDropped() {}

  // Set by the queue before Run: raised when the queue stops, so a transfer in flight ends.
  void SetAbortFlag(const std::atomic<bool>* flag) { abort_ = flag; }
  const std::atomic<bool>* AbortFlag() const { return abort_; }

 private:
  const std::atomic<bool>* abort_ = nullptr;
};

class HttpTaskQueue {
 public:
  // The process-wide queue; the first call creates it and starts its worker. Stopped (worker
  // joined) at exit at the latest.
  static HttpTaskQueue& GetInstance();

  // A queue of its own (tests); the worker starts at once.
  HttpTaskQueue();
  ~HttpTaskQueue();
  HttpTaskQueue(const HttpTaskQueue&) = delete;
  HttpTaskQueue& operator=(const HttpTaskQueue&) = delete;

  // Any thread; never blocks on the network. After Stop the task is dropped (OnDropped) and
  // false is returned.
  bool Post(std::shared_ptr<HttpTask> task);
  // Ends the worker: a transfer in flight is aborted (it finishes as failed), waiting tasks are
  // dropped (OnDropped, once the worker has ended). Idempotent.
  void Stop();
  bool Running() const { return running_.load(); }

 private:
  void WorkerLoop();

  std::atomic<bool> running_{true};
  std::mutex lock_;
  std::deque<std::shared_ptr<HttpTask>> tasks_;  // guarded by lock_
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  std::mutex joinMutex_;  // one Stop joins the worker
  std::thread worker_;    // started by the constructor; joined holding joinMutex_
};
