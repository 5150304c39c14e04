// The classroom client Vantor serves: the process on the link once one was seen there, kept
// through reconnections that find no client, and the scoped name search only before that.
#include "services/served_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"
#include "testing/child_process.h"
#include "testing/link_sockets.h"
#include "testing/polling.h"
#include "testing/temp_dir.h"

using namespace std::chrono_literals;

namespace {
class ServedProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = testsupport::CopySleepAs(dir_, name_);
    listener_ = linktest::ListenLoopback(port_);
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  pid_t Start(int inherited = -1) {
    if (inherited >= 0) ::fcntl(inherited, F_SETFD, 0);
    const pid_t pid = platform::SpawnProcess(exe_, {"30"});
    if (inherited >= 0) ::close(inherited);
    children_.push_back(pid);
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          const auto named = platform::FindProcessesByName(name_, false);
          return std::find(named.begin(), named.end(), pid) != named.end();
        },
        30s));
    return pid;
  }
  // A connection whose other end a new client process holds; our end.
  int ConnectToNewClient(pid_t& client) {
    const int ours = linktest::ConnectLoopback(port_);
    fds_.push_back(ours);
    client = Start(linktest::AcceptOne(listener_));
    return ours;
  }
  // A connection left in the listener's queue: no process holds its other end.
  int ConnectIntoQueue() {
    const int ours = linktest::ConnectLoopback(port_);
    fds_.push_back(ours);
    return ours;
  }
  bool Running(pid_t pid) const {
    const auto named = platform::FindProcessesByName(name_, false);
    return std::find(named.begin(), named.end(), pid) != named.end();
  }

  testsupport::TempDir dir_;
  // Unique to this test process: tests running beside it start processes of their own.
  const std::string name_ = "ServedStandIn" + std::to_string(::getpid());
  std::string exe_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<pid_t> children_;
  std::vector<int> fds_;
};

// Before any client was seen on the link the client is found by name; a kill reaches it and is
// reported; once it has ended there is nothing to end.
TEST_F(ServedProcessTest, WithoutALinkPeerTheClientIsFoundByName) {
  ServedProcess served(name_);
  EXPECT_FALSE(served.Running());
  EXPECT_FALSE(served.Terminate());
  served.OnLinkPeer(ConnectIntoQueue());
  EXPECT_FALSE(served.PeerSeen());
  fds_.push_back(linktest::AcceptOne(listener_));  // out of the queue
  const pid_t client = Start();
  EXPECT_TRUE(served.Running());
  EXPECT_TRUE(served.Terminate());
  ASSERT_TRUE(testsupport::Eventually([&] { return !served.Running(); }, 30s));
  EXPECT_FALSE(Running(client));
  EXPECT_FALSE(served.Terminate()) << "reported a kill of a client that had ended";
}

// The reconnect race: the client on the link is killed after "Close", the link reconnects into
// its dying listener's queue. The remembered client stays the one, so a same-named process
// beside it is neither taken for the client nor ended.
TEST_F(ServedProcessTest, KeepsTheClientSeenOnTheLinkAfterItEnds) {
  const pid_t beside = Start();  // same name, not on the link
  ServedProcess served(name_);
  pid_t client = -1;
  served.OnLinkPeer(ConnectToNewClient(client));
  ASSERT_TRUE(served.PeerSeen());
  EXPECT_TRUE(served.Running());

  EXPECT_TRUE(served.Terminate());
  ASSERT_TRUE(testsupport::Eventually([&] { return !served.Running(); }, 30s));
  EXPECT_FALSE(served.Terminate()) << "an ended client reported as killed";

  served.OnLinkPeer(ConnectIntoQueue());
  EXPECT_FALSE(served.Running()) << "the process beside the client taken for it";
  EXPECT_FALSE(served.Terminate());
  EXPECT_TRUE(Running(beside));
  fds_.push_back(linktest::AcceptOne(listener_));  // out of the queue

  // A later connection whose other end is a client makes that one the client.
  pid_t next = -1;
  served.OnLinkPeer(ConnectToNewClient(next));
  EXPECT_TRUE(served.Running());
  EXPECT_TRUE(served.Terminate());
  ASSERT_TRUE(testsupport::Eventually([&] { return !Running(next); }, 30s));
  EXPECT_TRUE(Running(beside));
}
}  // namespace
