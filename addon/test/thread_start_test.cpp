// Every feature of the addon that starts a thread, when the system refuses it: nothing thrown,
// the refusal logged, the feature reports failure and works again once threads can start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>

#include "channels/channel_holder.h"
#include "link/local_link_server.h"
#include "module/av_control_state.h"
#include "module/room_methods.h"
#include "module/service_methods.h"
#include "module/system_info_worker.h"
#include "services/http_task_queue.h"
#include "services/json_log.h"
#include "services/upload_dmp_file.h"
#include "testing/link_sockets.h"
#include "testing/polling.h"
#include "testing/temp_dir.h"
#include "testing/thread_refusal.h"

namespace {

using namespace std::chrono_literals;

// Reads the whole log afresh on each call, so a search sees the lines written up to that moment.
// If the log cannot be opened the result is empty and the searches below fail.
std::string AddonLog() {
  std::ifstream in(GetAddonLogPath());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts what the queue does with a task. The counters are atomics held by reference because Run()
// happens away from the test's thread, so they must be declared before the queue and outlive it.
class DropCounter : public HttpTask {
 public:
  explicit DropCounter(std::atomic<int>& ran, std::atomic<int>& dropped)
      : ran_(ran), dropped_(dropped) {}
  bool Run() override {
    ++ran_;
    return true;
  }
  void OnDropped() override { ++dropped_; }

 private:
  std::atomic<int>& ran_;
  std::atomic<int>& dropped_;
};

TEST(RefusedThreadStart, HttpQueueDropsEveryTaskAtOnce) {
  std::atomic<int> ran{0}, dropped{0};
  {
    std::unique_ptr<HttpTaskQueue> queue;
    {
      // The refusal covers the constructor alone. Threads may start again by the time Post() is
      // called, so its failure comes from the state the queue kept.
      testsupport::ThreadRefusal refusal;
      queue = std::make_unique<HttpTaskQueue>();
      EXPECT_EQ(refusal.Refused(), 1);
    }
    EXPECT_FALSE(queue->Running());
    EXPECT_FALSE(queue->Post(std::make_shared<DropCounter>(ran, dropped)));
    // Read without waiting: OnDropped() must have been called before Post() returned.
    EXPECT_EQ(dropped.load(), 1);
    queue->Stop();
  }
  // Checked once the queue is destroyed, when nothing could still run the task.
  EXPECT_EQ(ran.load(), 0);
  EXPECT_NE(AddonLog().find("<HttpTaskQueue> cannot start its thread"), std::string::npos);
  // A queue made once threads start again works.
  HttpTaskQueue queue;
  EXPECT_TRUE(queue.Post(std::make_shared<DropCounter>(ran, dropped)));
  EXPECT_TRUE(testsupport::Eventually([&] { return ran.load() == 1; }, 30s));
}

TEST(RefusedThreadStart, SystemInformationIsRefusedWhicheverThreadFails) {
  // 0: the counters' thread refused; 1: it started and the work thread was refused.
  for (int allowed : {0, 1}) {
    std::atomic<int> answers{0};
    SystemInfoWorker::Options options;
    options.post = [&](const std::string&) { ++answers; };
    std::unique_ptr<SystemInfoWorker> worker;
    {
      // `allowed` is the number of starts let through before refusals begin. With 0, a count of 1
      // also shows that the second thread is not tried after the first was refused.
      testsupport::ThreadRefusal refusal(allowed);
      worker = std::make_unique<SystemInfoWorker>(options);
      EXPECT_EQ(refusal.Refused(), 1) << allowed;
    }
    worker->PostRequest(SystemInfoRequest{1, "cb"});
    worker->Stop();  // joins the thread that did start
    worker.reset();
    // Read after Stop() and the worker's destruction, so a late answer would have been counted
    // too.
    EXPECT_EQ(answers.load(), 0) << allowed;
  }
  EXPECT_NE(AddonLog().find("<SystemInfoWorker> cannot start its threads"), std::string::npos);
}

TEST(RefusedThreadStart, DeviceCheckIsTriedAgainAtTheNextStart) {
  CAVControl::PresenceCheck& check = CAVControl::State().presence;
  // The check belongs to state shared by the whole process, so it is cleared at both ends of the
  // test.
  check.Clear();
  std::atomic<int> runs{0};
  {
    testsupport::ThreadRefusal refusal;
    // A refused start must not use up the "once": otherwise the StartOnce() below would do nothing
    // and `runs` would stay 0.
    check.StartOnce([&] { ++runs; });
    EXPECT_EQ(refusal.Refused(), 1);
  }
  check.Join(false, {});
  EXPECT_EQ(runs.load(), 0);
  check.StartOnce([&] { ++runs; });
  // Join() waits for the check to finish, which is why `runs` can be read without polling.
  check.Join(false, {});
  EXPECT_EQ(runs.load(), 1);
  check.Clear();
  EXPECT_NE(AddonLog().find("cannot start the device check"), std::string::npos);
}

TEST(RefusedThreadStart, TencentRoomWaiterIsNotHeldAsRunning) {
  AudioChannelHolder::Instance().ResetForTesting();  // the Tencent channel is not current
  {
    testsupport::ThreadRefusal refusal;
    methods::OnTencentRoomCreate("4321");
    EXPECT_EQ(refusal.Refused(), 1);
  }
  // The next room id starts a waiter again instead of being dropped as a second one.
  {
    testsupport::ThreadRefusal refusal;
    methods::OnTencentRoomCreate("4321");
    // A count of 1 proves that a second start was attempted. Had the first waiter been held as
    // running, this call would have started none and the count would be 0.
    EXPECT_EQ(refusal.Refused(), 1);
  }
  methods::OnTencentRoomCreate("4321");
  // This waiter did start, so it is stopped before the test ends.
  room_methods::StopTencentRoomWaiter();
  EXPECT_NE(AddonLog().find("cannot start the room waiter"), std::string::npos);
}

TEST(RefusedThreadStart, DumpFinderLeavesTheDumpsForALaterStart) {
  testsupport::TempDir dumps;
  HttpTaskQueue queue;
  CUploadDmpFile finder(&queue, dumps.path() + "/");
  {
    testsupport::ThreadRefusal refusal;
    finder.Start("13800000000", "secret", "https://chat-test.example.test");
    EXPECT_EQ(refusal.Refused(), 1);
  }
  // Must return even though no finder thread exists.
  finder.WaitForFinder();
  finder.Start("13800000000", "secret", "https://chat-test.example.test");
  finder.Release();
  EXPECT_NE(AddonLog().find("cannot start its thread"), std::string::npos);
}

TEST(RefusedThreadStart, LinkServerAndItsClients) {
  LocalLinkServer::Options options;
  // Port 0 lets the system pick a free port; server.Port() tells which one.
  options.port = 0;
  options.watchVantor = false;
  {
    LocalLinkServer server(nullptr, options);
    testsupport::ThreadRefusal refusal;
    EXPECT_FALSE(server.Start());
    EXPECT_EQ(refusal.Refused(), 1);
  }
  // The server's own three threads start; a client's are refused: that client is closed and the
  // server serves the next one.
  LocalLinkServer server(nullptr, options);
  int refused = -1;
  {
    // The refusal has to stay in force until the client is accepted, which happens on a thread of
    // the server; hence the polling inside this block.
    testsupport::ThreadRefusal refusal(3);
    ASSERT_TRUE(server.Start());
    refused = linktest::ConnectLoopback(server.Port());
    ASSERT_TRUE(testsupport::Eventually([&] { return refusal.Refused() >= 1; }, 30s));
  }
  std::string text;
  EXPECT_NE(linktest::ReadFrameFd(refused, text, 30000), locallink::ReadStatus::kText);
  const int served = linktest::ConnectLoopback(server.Port());
  // Waits until the client is registered, since a text posted earlier could miss it. A count of
  // exactly 1 also shows that the refused client is not held.
  ASSERT_TRUE(testsupport::Eventually([&] { return server.ClientCount() == 1; }, 30s));
  server.PostText("hello");
  ASSERT_EQ(linktest::ReadFrameFd(served, text, 30000), locallink::ReadStatus::kText);
  EXPECT_EQ(text, "hello");
  server.Stop();
  ::close(refused);
  ::close(served);
  EXPECT_NE(AddonLog().find("closed: no thread for it"), std::string::npos);
}

}  // namespace
