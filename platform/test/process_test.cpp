#include "platform/process.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/single_instance.h"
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
  EXPECT_FALSE(platform::OpenProcessByName("HeldClient", false));
  pid_t pid = platform::SpawnProcess(exe, {"30"});
  ASSERT_GT(pid, 0);
  platform::ProcessHandle h;
  ASSERT_TRUE(testsupport::Eventually([&] {
    h = platform::OpenProcessByName("HeldClient.exe", false);
    return static_cast<bool>(h);
  }));
  EXPECT_EQ(h.pid(), pid);
  EXPECT_FALSE(platform::OpenProcessByName("heldclient", false));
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
