#include "services/http_task_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/buried_point.h"
#include "services/upload_dmp_file.h"
#include "http_task_test_util.h"
#include "testing/https_services.h"
#include "testing/polling.h"

using http_testing::HttpsServices;
using http_testing::TestEnvironment;

namespace {
struct Recorder {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
};

class RecordTask : public HttpTask {
 public:
  RecordTask(Recorder& r, int id) : r_(r), id_(id) {}
  bool Run() override {
    int now = ++r_.running;
    int prev = r_.maxRunning.load();
    while (now > prev && !r_.maxRunning.compare_exchange_weak(prev, now)) {
    }
    std::this_thread::yield();
    {
      std::lock_guard<std::mutex> lock(r_.mutex);
      r_.order.push_back(id_);
    }
    --r_.running;
    return id_ % 2 == 0;
  }
  void OnFinish(bool ok) override { finishedOk = ok; }
  bool finishedOk = false;

 private:
  Recorder& r_;
  int id_;
};

using http_task_testing::Drain;
using http_task_testing::GateTask;
using http_task_testing::SignalTask;

// Holds the worker until released.
TEST(HttpTaskQueue, RunsTasksOneAtATimeInPostingOrder) {
  Recorder recorder;
  HttpTaskQueue queue;
  std::vector<std::shared_ptr<RecordTask>> tasks;
  for (int i = 0; i < 50; ++i) tasks.push_back(std::make_shared<RecordTask>(recorder, i));
  // Two posting threads: each one's tasks keep their order, and none overlap.
  std::thread a([&] {
    for (int i = 0; i < 50; i += 2) queue.Post(tasks[i]);
  });
  std::thread b([&] {
    for (int i = 1; i < 50; i += 2) queue.Post(tasks[i]);
  });
  a.join();
  b.join();
  std::promise<void> done;
  queue.Post(std::make_shared<SignalTask>(done));
  done.get_future().wait();
  ASSERT_EQ(recorder.order.size(), 50u);
  EXPECT_EQ(recorder.maxRunning.load(), 1);
  int lastEven = -1, lastOdd = -1;
  for (int id : recorder.order) {
    int& last = id % 2 ? lastOdd : lastEven;
    EXPECT_GT(id, last);
    last = id;
  }
}

TEST(HttpTaskQueue, OneThreadsPostsRunInExactOrderAndFinishSeesRunResult) {
  Recorder recorder;
  HttpTaskQueue queue;
  std::vector<std::shared_ptr<RecordTask>> tasks;
  for (int i = 0; i < 20; ++i) {
    tasks.push_back(std::make_shared<RecordTask>(recorder, i));
    queue.Post(tasks.back());
  }
  std::promise<void> done;
  queue.Post(std::make_shared<SignalTask>(done));
  done.get_future().wait();
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(recorder.order, expected);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(tasks[i]->finishedOk, i % 2 == 0);
}

TEST(HttpTaskQueue, NothingIsSentAfterStop) {
  TestEnvironment env;
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  testsupport::TempDir dir;
  BuriedPoint bi(dir.path() + "cachedata", nullptr);
  auto gate = std::make_shared<GateTask>();
  auto queue = std::make_unique<HttpTaskQueue>();
  queue->Post(gate);
  gate->started.get_future().wait();
  // Waiting behind the gate when the queue stops: dropped.
  queue->Post(std::make_shared<UploadBiData>(&bi, server.BaseUrl() + "/tracker/record", "{}\n"));
  std::thread stopper([&] { queue->Stop(); });
  while (queue->Running()) std::this_thread::yield();
  gate->release.set_value();
  stopper.join();
  EXPECT_FALSE(queue->Running());
  // Posting after the stop has no effect either.
  queue->Post(std::make_shared<UploadBiData>(&bi, server.BaseUrl() + "/tracker/record", "{}\n"));
  queue.reset();
  EXPECT_EQ(server.Received("record").size(), 0u);
}

TEST(HttpTaskQueue, StopEndsATransferInFlight) {
  TestEnvironment env;
  HttpsServices server;
  ASSERT_TRUE(server.Started());
  Json::Value settings;
  settings["productionHostUrl"] = server.BaseUrl();
  env.Rewrite(settings);
  // A dump upload may take 3000 s; a reply slower than any test only the stop can end.
  ASSERT_TRUE(server.SetBehaviour("uploadLog", 200, 600000));
  std::string dump = env.AppData() + "T_DMP_20240101000000_2.2.3.dmp";
  testsupport::WriteFile(dump, "dump");
  HttpTaskQueue queue;
  queue.Post(std::make_shared<UpLoadDmpFile>(
      DmpUploadRecord{"13800000000", server.BaseUrl(), dump, "token"}));
  ASSERT_TRUE(server.WaitFor("uploadLog", 1));
  queue.Stop();
  EXPECT_EQ(testsupport::ReadFile(dump), "dump");
}

// Runs until the queue stops, then says so on stderr.
class RunsUntilStopped : public HttpTask {
 public:
  bool Run() override {
    started.set_value();
    const std::atomic<bool>* stop = AbortFlag();
    testsupport::Eventually([stop] { return stop && stop->load(); }, std::chrono::seconds(60));
    return false;
  }
  void OnFinish(bool) override { std::fprintf(stderr, "running task ended\n"); }
  std::promise<void> started;
};

class SaysDropped : public HttpTask {
 public:
  void OnDropped() override { std::fprintf(stderr, "waiting task dropped\n"); }
};

TEST(HttpTaskQueueAtExit, TheProcessQueueStopsAndJoinsItsWorkerWhenTheProcessExits) {
  // A fresh process (the death test re-runs this binary) whose only queue user exits without
  // stopping it: the worker must still be ended and joined before static objects go.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto running = std::make_shared<RunsUntilStopped>();
        HttpTaskQueue::GetInstance().Post(running);
        HttpTaskQueue::GetInstance().Post(std::make_shared<SaysDropped>());
        running->started.get_future().wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "running task ended\nwaiting task dropped\n");
}

// The analytics cache as the queue sees it: every call and its lines.
class CallsCache : public HttpDropCache {
 public:
  void CacheLines(const std::vector<std::string>& lines) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(lines);
  }
  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::vector<std::string>> calls;
};

// A task that leaves one line in its cache when dropped.
class LineTask : public HttpTask {
 public:
  LineTask(HttpDropCache* cache, std::string line) : cache_(cache), line_(std::move(line)) {}
  bool Run() override {
    ran = true;
    return true;
  }
  HttpDropCache* DropCache() override { return cache_; }
  void DropLines(std::vector<std::string>& lines) override { lines.push_back(line_); }
  std::atomic<bool> ran{false};

 private:
  HttpDropCache* cache_;
  std::string line_;
};

class CountsDrops : public HttpTask {
 public:
  explicit CountsDrops(std::atomic<int>& drops) : drops_(drops) {}
  void OnDropped() override { ++drops_; }

 private:
  std::atomic<int>& drops_;
};

std::vector<std::string> Numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Thousands of events waiting at a stop cost one write: each cache gets all of its tasks' lines,
// in posting order, in one call; a task without a cache is dropped on its own.
TEST(HttpTaskQueueDrops, AStopHandsEveryWaitingTaskToItsCacheInOneCall) {
  CallsCache analytics, other;
  std::atomic<int> plainDrops{0};
  HttpTaskQueue queue;
  auto gate = std::make_shared<GateTask>();
  queue.Post(gate);
  gate->started.get_future().wait();
  for (int i = 0; i < 3000; ++i) {
    queue.Post(std::make_shared<LineTask>(&analytics, "a" + std::to_string(i)));
    if (i % 1000 == 0) queue.Post(std::make_shared<LineTask>(&other, "o" + std::to_string(i)));
    if (i % 1500 == 0) queue.Post(std::make_shared<CountsDrops>(plainDrops));
  }
  std::thread stopper([&] { queue.Stop(); });
  while (queue.Running()) std::this_thread::yield();
  gate->release.set_value();
  stopper.join();
  ASSERT_EQ(analytics.Calls().size(), 1u);
  EXPECT_EQ(analytics.Calls()[0], Numbered("a", 0, 3000));
  EXPECT_EQ(other.Calls(), (std::vector<std::vector<std::string>>{{"o0", "o1000", "o2000"}}));
  EXPECT_EQ(plainDrops.load(), 2);
}

// Drops after the stop (events built while the classroom client closes) are not written one by
// one: they are held, the scheduler is asked once, and the flush, the next stop or the restart
// writes them together, in order.
TEST(HttpTaskQueueDrops, DropsAfterAStopAreHeldAndWrittenTogether) {
  CallsCache cache;
  std::atomic<int> plainDrops{0};
  std::atomic<int> scheduled{0};
  HttpTaskQueue queue;
  queue.SetDropScheduler([&] { ++scheduled; });
  queue.Stop();
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(queue.Post(std::make_shared<LineTask>(&cache, "h" + std::to_string(i))));
  queue.Post(std::make_shared<CountsDrops>(plainDrops));
  EXPECT_EQ(scheduled.load(), 1);
  EXPECT_TRUE(cache.Calls().empty());
  EXPECT_EQ(plainDrops.load(), 0);
  queue.FlushDropped();
  ASSERT_EQ(cache.Calls().size(), 1u);
  EXPECT_EQ(cache.Calls()[0], Numbered("h", 0, 3));
  EXPECT_EQ(plainDrops.load(), 1);
  queue.FlushDropped();  // nothing held: no empty write
  EXPECT_EQ(cache.Calls().size(), 1u);

  struct Writer {
    const char* name;
    std::function<void()> write;
  };
  const Writer writers[] = {{"the next stop", [&] { queue.Stop(); }},
                            {"a drop flushed", [&] { queue.FlushDropped(); }},
                            {"the restart", [&] { EXPECT_TRUE(queue.Restart()); }}};
  int next = 3;
  for (const Writer& w : writers) {
    const int before = scheduled.load();
    const size_t calls = cache.Calls().size();
    queue.Drop(std::make_shared<LineTask>(&cache, "h" + std::to_string(next)));
    queue.Drop(std::make_shared<LineTask>(&cache, "h" + std::to_string(next + 1)));
    EXPECT_EQ(scheduled.load(), before + 1) << w.name;
    EXPECT_EQ(cache.Calls().size(), calls) << w.name;
    w.write();
    ASSERT_EQ(cache.Calls().size(), calls + 1) << w.name;
    EXPECT_EQ(cache.Calls().back(), Numbered("h", next, next + 2)) << w.name;
    next += 2;
  }
  // Restarted: tasks run again.
  auto runs = std::make_shared<LineTask>(&cache, "runs");
  EXPECT_TRUE(queue.Post(runs));
  Drain(queue);
  EXPECT_TRUE(runs->ran.load());
}

// A new owner of the addon restarts the queue as often as owners come; the process end's stop
// cannot be undone, and what is posted after it is dropped at once.
TEST(HttpTaskQueueDrops, ARestartedQueueRunsAgainUntilTheStopForGood) {
  CallsCache cache;
  HttpTaskQueue queue;
  for (int round = 0; round < 3; ++round) {
    queue.Stop();
    EXPECT_FALSE(queue.Running());
    ASSERT_TRUE(queue.Restart()) << round;
    EXPECT_TRUE(queue.Running());
    auto runs = std::make_shared<LineTask>(&cache, "r");
    EXPECT_TRUE(queue.Post(runs));
    Drain(queue);
    EXPECT_TRUE(runs->ran.load()) << round;
  }
  EXPECT_TRUE(queue.Restart());  // running already: nothing to do
  queue.StopForGood();
  EXPECT_FALSE(queue.Restart());
  EXPECT_FALSE(queue.Running());
  auto late = std::make_shared<LineTask>(&cache, "late");
  EXPECT_FALSE(queue.Post(late));
  EXPECT_FALSE(late->ran.load());
  EXPECT_EQ(cache.Calls(), (std::vector<std::vector<std::string>>{{"late"}}));
}

}  // namespace
