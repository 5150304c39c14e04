#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/single_instance.h"
#include "platform/socket.h"
#include "testing/link_sockets.h"
#include "testing/child_process.h"
#include "testing/polling.h"
#include "testing/temp_dir.h"

namespace {
bool Contains(const std::vector<pid_t>& v, pid_t p) {
  return std::find(v.begin(), v.end(), p) != v.end();
}

void WaitGone(pid_t pid) {
  int status;
  waitpid(pid, &status, 0);
}

TEST(Processes, FoundByExecutableNameWithTheRequestedCaseRule) {
  testsupport::TempDir dir;
  std::string exe = testsupport::CopySleepAs(dir, "LumoraTutorStandIn");
  pid_t pid = platform::SpawnProcess(exe, {"30"});
  ASSERT_GT(pid, 0);
  // The kernel's short name is cut at 15 characters; the look-up must not depend on it.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return Contains(platform::FindProcessesByName("LumoraTutorStandIn", false), pid); }));

  struct Case {
    const char* name;
    bool ignoreCase;
    bool found;
  } cases[] = {
      {"LumoraTutorStandIn", false, true},
      {"LumoraTutorStandIn.exe", false, true},  // the suffix of a specified name is dropped
      {"LumoraTutorStandIn.EXE", false, true},
      {"lumoratutorstandin", false, false},    // exact case asked for
      {"lumoratutorstandin.exe", true, true},  // case ignored
      {"LumoraTutor", true, false},            // whole names only
      {"", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Contains(platform::FindProcessesByName(c.name, c.ignoreCase), pid), c.found)
        << c.name;

  EXPECT_TRUE(platform::TerminateProcess(pid));
  WaitGone(pid);
  EXPECT_FALSE(Contains(platform::FindProcessesByName("LumoraTutorStandIn", false), pid));
}

TEST(Processes, AHandleKeepsNamingItsProcessAfterItEnds) {
  testsupport::TempDir dir;
  std::string exe = testsupport::CopySleepAs(dir, "HeldClient");
  EXPECT_FALSE(platform::OpenScopedProcessByName("HeldClient", false));
  pid_t pid = platform::SpawnProcess(exe, {"30"});
  ASSERT_GT(pid, 0);
  platform::ProcessHandle h;
  ASSERT_TRUE(testsupport::Eventually([&] {
    h = platform::OpenScopedProcessByName("HeldClient.exe", false);
    return static_cast<bool>(h);
  }));
  EXPECT_EQ(h.pid(), pid);
  EXPECT_FALSE(platform::OpenScopedProcessByName("heldclient", false));
  EXPECT_FALSE(h.WaitForExit(0));
  EXPECT_TRUE(h.Terminate());
  EXPECT_TRUE(h.WaitForExit(10000));
  WaitGone(pid);
  // Reaped: the pid is free for the system to hand out again, yet the handle still names the
  // ended process: signalling it reaches nobody.
  EXPECT_FALSE(h.Terminate());
  EXPECT_TRUE(h.WaitForExit(0));
  platform::ProcessHandle moved = std::move(h);
  EXPECT_FALSE(h);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(platform::OpenProcess(pid));
  EXPECT_FALSE(platform::OpenProcess(-1));
}

enum class Elsewhere { kSession, kPidNamespace, kUser };
void PrintTo(Elsewhere kind, std::ostream* os) {
  *os << (kind == Elsewhere::kSession        ? "another login session"
          : kind == Elsewhere::kPidNamespace ? "another pid namespace"
                                             : "another user");
}

class ScopedLookUp : public testing::TestWithParam<Elsewhere> {};

// A process of the same name in another login session, another pid namespace or of another
// user is seen by the plain search only: the scoped look-ups never name it, also once the own
// one has ended.
TEST_P(ScopedLookUp, SeesOnlyProcessesOfThisUserSessionAndPidNamespace) {
  testsupport::TempDir dir;
  // Runnable by another user too.
  const std::string name = "Scoped" + std::to_string(::getpid());  // no test beside uses it
  const std::string exe = testsupport::CopySleepAs(dir, name);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(exe.c_str(), 0755);
  pid_t launched = -1;
  switch (GetParam()) {
    case Elsewhere::kSession:
      launched = testsupport::SpawnInNewSession(exe, {"30"});
      break;
    case Elsewhere::kPidNamespace:
      launched = testsupport::SpawnInPidNamespace(exe, {"30"});
      if (launched < 0) GTEST_SKIP() << "cannot make a pid namespace here (needs root)";
      break;
    case Elsewhere::kUser:
      launched = testsupport::SpawnAsNobody(exe, {"30"});
      if (launched < 0) GTEST_SKIP() << "cannot run a process as another user (needs root)";
      break;
  }
  ASSERT_GT(launched, 0);
  pid_t other = -1;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        const auto all = platform::FindProcessesByName(name, false);
        other = all.empty() ? -1 : all[0];
        return all.size() == 1;
      },
      std::chrono::seconds(30)));
  const pid_t own = platform::SpawnProcess(exe, {"30"});
  ASSERT_GT(own, 0);
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return platform::FindProcessesByName(name, false).size() == 2; },
      std::chrono::seconds(30)));

  EXPECT_TRUE(platform::InOwnScope(own));
  EXPECT_TRUE(platform::InOwnScope(::getpid()));
  EXPECT_FALSE(platform::InOwnScope(other));
  EXPECT_FALSE(platform::InOwnScope(-1));
  EXPECT_EQ(platform::FindScopedProcessesByName(name, false), std::vector<pid_t>{own});
  EXPECT_EQ(
      platform::FindScopedProcessesByName("SCOPED" + std::to_string(::getpid()) + ".exe", true),
      std::vector<pid_t>{own});
  EXPECT_EQ(platform::OpenScopedProcessByName(name, false).pid(), own);

  ASSERT_TRUE(platform::TerminateProcess(own));
  WaitGone(own);
  EXPECT_TRUE(platform::FindScopedProcessesByName(name, false).empty());
  EXPECT_FALSE(platform::OpenScopedProcessByName(name, false));
  EXPECT_TRUE(Contains(platform::FindProcessesByName(name, false), other)) << "ended meanwhile";

  ::kill(other, SIGKILL);
  ::kill(launched, SIGKILL);
  WaitGone(launched);
}

INSTANTIATE_TEST_SUITE_P(Places, ScopedLookUp,
                         testing::Values(Elsewhere::kSession, Elsewhere::kPidNamespace,
                                         Elsewhere::kUser),
                         [](const testing::TestParamInfo<Elsewhere>& info) {
                           return info.param == Elsewhere::kSession        ? "Session"
                                  : info.param == Elsewhere::kPidNamespace ? "PidNamespace"
                                                                           : "User";
                         });

// The peer of a loopback connection is the process holding the other end's socket: neither a
// process of the same name beside it, nor anyone while that socket waits unaccepted.
TEST(Processes, LinkPeerIsTheProcessHoldingTheOtherEnd) {
  testsupport::TempDir dir;
  // Found by the socket it holds: a test beside starting processes of this name changes nothing.
  const std::string name = "LinkPeerStandIn";
  const std::string exe = testsupport::CopySleepAs(dir, name);
  const pid_t beside = platform::SpawnProcess(exe, {"30"});  // same name, no socket
  ASSERT_GT(beside, 0);
  uint16_t port = 0;
  const int listener = linktest::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  const int client = linktest::ConnectLoopback(port);
  const int server = linktest::AcceptOne(listener);
  ASSERT_GE(server, 0);
  struct stat serverStat {};
  ASSERT_EQ(::fstat(server, &serverStat), 0);
  platform::TcpPeerSocket entry;
  ASSERT_TRUE(platform::FindTcpPeerSocket(client, entry));
  EXPECT_EQ(entry.inode, serverStat.st_ino);
  EXPECT_EQ(entry.uid, static_cast<long>(::geteuid()));
  // While this process holds the other end, it is the peer.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename();
  EXPECT_EQ(platform::OpenLoopbackPeerByName(client, self, false).pid(), ::getpid());
  EXPECT_FALSE(platform::OpenLoopbackPeerByName(client, name, false));

  // Handed to a child of the other name: the child alone holds it now.
  ASSERT_EQ(::fcntl(server, F_SETFD, 0), 0);
  const pid_t holder = platform::SpawnProcess(exe, {"30"});
  ::close(server);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return platform::OpenLoopbackPeerByName(client, name, false).pid() == holder; },
      std::chrono::seconds(30)));
  struct Case {
    const char* name;
    bool ignoreCase;
    pid_t expected;
  } cases[] = {
      {"LinkPeerStandIn", false, holder},
      {"LinkPeerStandIn.exe", false, holder},
      {"linkpeerstandin", true, holder},
      {"linkpeerstandin", false, -1},
      {"sleep", false, -1},
      {"", true, -1},
  };
  for (const Case& c : cases) {
    const platform::ProcessHandle h =
        platform::OpenLoopbackPeerByName(client, c.name, c.ignoreCase);
    EXPECT_EQ(h ? h.pid() : -1, c.expected) << c.name;
  }
  EXPECT_FALSE(platform::OpenLoopbackPeerByName(listener, name, false)) << "no peer at all";

  // A connection still in the listener's queue: its other end has no process yet.
  const int queued = linktest::ConnectLoopback(port);
  ASSERT_GE(queued, 0);
  platform::TcpPeerSocket waiting;
  ASSERT_TRUE(platform::FindTcpPeerSocket(queued, waiting));
  EXPECT_EQ(waiting.inode, 0u);
  EXPECT_FALSE(platform::OpenLoopbackPeerByName(queued, name, false));
  EXPECT_FALSE(platform::OpenLoopbackPeerByName(queued, self, false));

  // The holder ended: nobody is the peer, though a process of its name runs on.
  ASSERT_TRUE(platform::TerminateProcess(holder));
  WaitGone(holder);
  EXPECT_FALSE(platform::OpenLoopbackPeerByName(client, name, false));
  platform::TerminateProcess(beside);
  WaitGone(beside);
  for (int fd : {listener, client, queued}) ::close(fd);
}

TEST(Processes, ZombiesAreNotListedAndReapIsNonBlocking) {
  pid_t pid = platform::SpawnProcess("/bin/true", {});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testsupport::Eventually([&] { return platform::ReapChild(pid); }));
  pid_t sleeper = platform::SpawnProcess("/bin/sleep", {"5"});
  EXPECT_FALSE(platform::ReapChild(sleeper));
  platform::TerminateProcess(sleeper);
  // Dead but not yet reaped: no longer a running process.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(sleeper), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(Contains(platform::FindProcessesByName("sleep", false), sleeper));
  WaitGone(sleeper);
}

TEST(Processes, SpawnRunsInTheGivenFolderAndFailsForMissingPrograms) {
  testsupport::TempDir dir;
  pid_t pid = platform::SpawnProcess("/bin/sh", {"-c", "pwd > out.txt"}, dir.path());
  ASSERT_GT(pid, 0);
  WaitGone(pid);
  EXPECT_EQ(testsupport::ReadFile(dir / "out.txt"), dir.path() + "\n");
  EXPECT_EQ(platform::SpawnProcess(dir / "missing", {}), -1);
}

TEST(SingleInstance, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  testsupport::TempDir dir;
  auto first = std::make_unique<platform::SingleInstance>(dir.path(), "Vantor");
  ASSERT_TRUE(first->Acquired());
  // Another process asks for the same lock.
  pid_t child = fork();
  if (child == 0) {
    platform::SingleInstance second(dir.path(), "Vantor");
    _exit(second.Acquired() ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  first.reset();
  platform::SingleInstance again(dir.path(), "Vantor");
  EXPECT_TRUE(again.Acquired());
  platform::SingleInstance other(dir.path(), "Other");
  EXPECT_TRUE(other.Acquired());
}
}  // namespace
