#pragma once
// Test helpers for the HTTP task queue.
#include <future>
#include <memory>

#include "services/http_task_queue.h"

namespace http_task_testing {
// A task that only tells the test it ran.
class SignalTask : public HttpTask {
 public:
  explicit SignalTask(std::promise<void>& done) : done_(done) {}
  bool Run() override {
    done_.set_value();
    return true;
  }

 private:
  std::promise<void>& done_;
};

// Holds the worker until released: what is posted meanwhile waits behind it.
class GateTask : public HttpTask {
 public:
  bool Run() override {
    started.set_value();
    release.get_future().wait();
    return true;
  }
  std::promise<void> started;
  std::promise<void> release;
};

// Waits until every task posted before has run; with more rounds, also the tasks those posted
// (a flush posts its batch).
inline void Drain(HttpTaskQueue& queue, int rounds = 1) {
  for (int round = 0; round < rounds; ++round) {
    std::promise<void> done;
    queue.Post(std::make_shared<SignalTask>(done));
    done.get_future().wait();
  }
}
}  // namespace http_task_testing
