#pragma once
// The addon's HTTP work: tasks posted from any thread run one at a time, in posting order, on
// one worker thread, so that no JavaScript method or engine callback waits for the network.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The client version that the addon's services report.
inline constexpr const char* kAddonClientVersion = "2.2.3";

// Where dropped tasks leave their lines (the analytics cache): the lines of every task dropped
// together reach it in one call, so a stop costs one write and one sync however much waited.
class HttpDropCache {
 public:
  virtual ~HttpDropCache() = default;
  virtual void CacheLines(const std::vector<std::string>& lines) = 0;
};

class HttpTask {
 public:
  virtual ~HttpTask() = default;
  virtual bool Run() { return true; }
  virtual void OnFinish(bool ok) {}
  // The task will never run: the queue stopped before it (waiting at Stop, or posted after).
  // Runs on the thread that stopped or posted, never beside the worker.
  // Not called for a task that names a drop cache: its DropLines go there instead.
  virtual void OnDropped() {}
  virtual HttpDropCache* DropCache() { return nullptr; }
  virtual void DropLines(std::vector<std::string>& lines) {}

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

  // Any thread; never blocks on the network. After Stop the task is dropped (see Drop) and
  // false is returned.
  bool Post(std::shared_ptr<HttpTask> task);
  // A task that will never run. With a drop scheduler set it is held, and the scheduler asked
  // (once per held batch) to have FlushDropped run soon; without one it is dropped at once.
  void Drop(std::shared_ptr<HttpTask> task);
  // Ends the worker: a transfer in flight is aborted (it finishes as failed), then the waiting
  // tasks and the held ones are dropped together. Idempotent; Restart undoes it.
  void Stop();
  // The process end's stop: no Restart afterwards.
  void StopForGood();
  // After a Stop (a new owner of the addon): held drops are written, the worker starts again.
  // False after StopForGood or when the worker cannot start.
  bool Restart();
  bool Running() const { return running_.load(); }

  // Called (on the dropping thread, no lock held) when a drop is held and none was before; it
  // arranges a FlushDropped on the JavaScript loop's next turn, or does nothing when it cannot.
  void SetDropScheduler(std::function<void()> scheduler);
  // Writes the held drops (one call per drop cache); any thread.
  void FlushDropped();

 private:
  void WorkerLoop();
  bool StartWorker();
  void Deliver(std::vector<std::shared_ptr<HttpTask>> dropped);

  std::atomic<bool> running_{false};
  std::mutex lock_;
  std::deque<std::shared_ptr<HttpTask>> tasks_;  // guarded by lock_
  std::vector<std::shared_ptr<HttpTask>> held_;  // guarded by lock_
  std::function<void()> scheduler_;              // guarded by lock_
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  bool forGood_ = false;   // guarded by joinMutex_
  std::mutex joinMutex_;   // one Stop or Restart at a time; it joins or starts the worker
  std::mutex flushMutex_;  // drops reach their cache in the order they were taken
  std::thread worker_;     // joined holding joinMutex_
};
