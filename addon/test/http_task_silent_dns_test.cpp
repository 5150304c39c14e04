// The addon's HTTP tasks while the name server never answers (run by silent_dns): a task ends at
// its time-out and lets the next one run, and a stop ends a task in flight, however long the
// look-up goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "http_task_test_util.h"
#include "services/core_configure.h"
#include "services/http_task_queue.h"
#include "testing/https_services.h"
#include "testing/silent_dns.h"

using namespace std::chrono_literals;

namespace {
const std::string kSilentBase = std::string("https://") + testsupport::kSilentHost;

// Tells the test when it finished and how.
class ConfigureTask : public RequestPostCoreConfigure {
 public:
  ConfigureTask() : RequestPostCoreConfigure(kSilentBase, "device-1") {}
  void OnFinish(bool ok) override { finished.set_value(ok); }
  std::promise<bool> finished;
};

TEST(AddonHttpSilentDns, ATaskEndsAtItsTimeOutAndTheNextOneRuns) {
  TAVRIX_REQUIRE_SILENT_DNS();
  http_testing::TestEnvironment env;
  HttpTaskQueue queue;
  auto task = std::make_shared<ConfigureTask>();
  std::future<bool> finished = task->finished.get_future();
  std::promise<void> nextRan;
  ASSERT_TRUE(queue.Post(task));
  ASSERT_TRUE(queue.Post(std::make_shared<http_task_testing::SignalTask>(nextRan)));
  // A 2 s time-out; the look-up alone would hold the worker for minutes.
  testsupport::RunBounded("the configuration task and the one after it", 30s,
                          [&] { nextRan.get_future().wait(); });
  ASSERT_EQ(finished.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(finished.get());
  queue.Stop();
}

TEST(AddonHttpSilentDns, AStopEndsATaskInFlight) {
  TAVRIX_REQUIRE_SILENT_DNS();
  http_testing::TestEnvironment env;
  HttpTaskQueue queue;
  auto task = std::make_shared<ConfigureTask>();
  std::future<bool> finished = task->finished.get_future();
  ASSERT_TRUE(queue.Post(task));
  std::this_thread::sleep_for(500ms);  // into the look-up
  testsupport::RunBounded("the queue's stop during a look-up", 30s, [&] { queue.Stop(); });
  ASSERT_EQ(finished.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(finished.get());
}
}  // namespace
