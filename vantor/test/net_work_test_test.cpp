// The network test against devcloud's ping and client-IP services, posting to a message window
// of its own thread.
#include "services/net_work_test.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/clock.h"
#include "testing/https_services.h"

using http_testing::HttpsServices;
using http_testing::TestEnvironment;

namespace {
struct Posted {
  uint32_t msg;
  intptr_t run;
  _NetWorkInfo info;
  std::string ip;
};

// A window that keeps what the test posts, freeing every payload.
struct Receiver {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Posted> posts;
  platform::ThreadMessageWindow window{
      [this](uint32_t msg, platform::WPARAM w, platform::LPARAM l) -> platform::LRESULT {
        Posted p{msg, l, {}, {}};
        if (msg == CNetWorkTest::InfoMessage::kId)
          p.info = *CNetWorkTest::InfoMessage::Take(w, l);
        else if (msg == CNetWorkTest::IpMessage::kId)
          p.ip = *CNetWorkTest::IpMessage::Take(w, l);
        std::lock_guard<std::mutex> lock(mutex);
        posts.push_back(p);
        cv.notify_all();
        return 0;
      }};
  ~Receiver() { window.Stop(); }
  bool WaitFor(size_t count, int ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return posts.size() >= count; });
  }
  std::vector<Posted> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return posts;
  }
};

Json::Value Behaviour(int delayMs, bool hangUp = false) {
  Json::Value b;
  b["delayMs"] = delayMs;
  b["hangUp"] = hangUp;
  return b;
}

struct NetworkTest : testing::Test {
  TestEnvironment env;
  HttpsServices server;
  Receiver receiver;
  ServiceSettings services;
  void SetUp() override {
    ASSERT_TRUE(server.Started());
    services.chatBaseUrl = services.gatewayBaseUrl = server.BaseUrl();
  }
};
}  // namespace

TEST(NetworkSummary, AverageOfAnsweredPingsAndFailures) {
  struct Case {
    std::vector<int> results;
    int average, failed;
  } cases[] = {
      {{100, 100, 100, 100, 100, 100, 100, 100}, 100, 0},
      {{100, 100, -1, 100, 100, -1, 100, 100}, 100, 2},
      {{-1, -1, -1, -1, -1, -1, -1, -1}, 0, 8},
      {{0, 0, 0, 0, 0, 0, 0, -1}, 0, 1},
      {{1, 2, 2, 2, 2, 2, 2, 2}, 1, 0},  // integer division
  };
  for (const auto& c : cases) {
    _NetWorkInfo info = CNetWorkTest::Summarise(c.results);
    EXPECT_EQ(info.averageMs, c.average);
    EXPECT_EQ(info.failedPings, c.failed);
  }
}

TEST_F(NetworkTest, EightPingsThenTheAddress) {
  ASSERT_TRUE(server.SetBehaviour("ping", 200, 100));
  CNetWorkTest test(&receiver.window, services);
  test.Start();
  ASSERT_TRUE(receiver.WaitFor(2));
  auto posts = receiver.Snapshot();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].msg, 1132u);
  EXPECT_EQ(posts[0].run, test.CurrentRun());
  EXPECT_GE(posts[0].info.averageMs, 100);
  EXPECT_EQ(posts[0].info.failedPings, 0);
  EXPECT_EQ(posts[1].msg, 1133u);
  EXPECT_EQ(posts[1].ip, "127.0.0.1");
  EXPECT_EQ(server.Received("ping").size(), 8u);
}

TEST_F(NetworkTest, SixAnswersAndTwoFailures) {
  Json::Value b;
  for (int i = 0; i < 8; ++i) b["sequence"].append(Behaviour(100, i == 2 || i == 5));
  ASSERT_TRUE(server.SetBehaviourJson("ping", b));
  CNetWorkTest test(&receiver.window, services);
  test.Start();
  ASSERT_TRUE(receiver.WaitFor(2));
  auto posts = receiver.Snapshot();
  EXPECT_GE(posts[0].info.averageMs, 100);
  EXPECT_EQ(posts[0].info.failedPings, 2);
}

TEST_F(NetworkTest, UnreachableGivesEightFailuresAndNoAddress) {
  services.chatBaseUrl = services.gatewayBaseUrl = "https://127.0.0.1:1";
  CNetWorkTest test(&receiver.window, services);
  test.Start();
  ASSERT_TRUE(receiver.WaitFor(2));
  auto posts = receiver.Snapshot();
  EXPECT_EQ(posts[0].info.averageMs, 0);
  EXPECT_EQ(posts[0].info.failedPings, 8);
  EXPECT_EQ(posts[1].ip, "--");
}

TEST_F(NetworkTest, StopDuringTheThirdPingPostsNothing) {
  // The third ping is never answered: it would last its whole 3 s time-out.
  Json::Value b;
  for (int delay : {0, 0, 8000}) b["sequence"].append(Behaviour(delay));
  ASSERT_TRUE(server.SetBehaviourJson("ping", b));
  {
    CNetWorkTest test(&receiver.window, services);
    test.Start();
    ASSERT_TRUE(server.WaitFor("ping", 3, 10000));
    const int64_t before = platform::SteadyMs();
    test.Stop();
    // Well within the ping's 3 s: Stop does not wait for the ping in flight.
    EXPECT_LT(platform::SteadyMs() - before, 2500);
    // The stopped run is joined when the object ends: its ping in flight is cut short.
  }
  EXPECT_TRUE(receiver.Snapshot().empty());
  EXPECT_EQ(server.Received("ping").size(), 3u);
}

TEST_F(NetworkTest, RestartDiscardsTheOldRunWithoutWaitingForIt) {
  // The first run's first ping is never answered; the second run's are at once.
  Json::Value b;
  b["sequence"].append(Behaviour(8000));
  ASSERT_TRUE(server.SetBehaviourJson("ping", b));
  CNetWorkTest test(&receiver.window, services);
  test.Start();
  ASSERT_TRUE(server.WaitFor("ping", 1, 10000));
  const int64_t before = platform::SteadyMs();
  test.Start();
  // Well within the slow ping's 3 s time-out: Start did not wait for the old run.
  EXPECT_LT(platform::SteadyMs() - before, 2500);
  ASSERT_TRUE(receiver.WaitFor(2));
  for (const auto& p : receiver.Snapshot()) EXPECT_EQ(p.run, test.CurrentRun());
  EXPECT_EQ(test.CurrentRun(), 2);
}
