#include "link/vantor_launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "link/local_link_server.h"
#include "platform/child_reaper.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "services/json_log.h"
#include "testing/link_sockets.h"
#include "testing/polling.h"
#include "testing/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
// A copy of the stand-in Vantor under a name of its own (so parallel tests never see each
// other's processes) in a fresh folder; every start appends the pid to `starts`.
class VantorLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    dir_ = folder_.path();
    name_ = "VantorT" + std::to_string(::getpid());
    // The file name differs from the looked-for name only in letter case.
    program_ = (dir_ / ("vANTORt" + std::to_string(::getpid()))).string();
    fs::copy_file(LINK_TEST_VANTOR, program_);
    starts_ = (dir_ / "starts").string();
    ::setenv("LINK_TEST_STARTS", starts_.c_str(), 1);
  }
  void TearDown() override {
    for (pid_t pid : Starts()) ::kill(pid, SIGKILL);
  }
  std::vector<pid_t> Starts() {
    std::vector<pid_t> pids;
    std::ifstream in(starts_);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
  bool WaitForStarts(size_t n, std::chrono::milliseconds timeout) {
    return testsupport::Eventually([&] { return Starts().size() >= n; }, timeout);
  }
  // No start beyond the `n`th over `window` (a watchdog pass is a second): fails at the first.
  bool NoStartBeyond(size_t n, std::chrono::milliseconds window) {
    return !testsupport::Eventually([&] { return Starts().size() > n; }, window);
  }
  // Ends a started stand-in and waits until it has (a zombie until the launcher reaps it).
  void End(pid_t pid) {
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(testsupport::Eventually([&] {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string pidText, comm, state;
      stat >> pidText >> comm >> state;
      return !stat || state == "Z";
    })) << pid;
  }
  std::string Log() {
    std::ifstream in(GetAddonLogPath());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  testsupport::TempDir folder_;
  fs::path dir_;
  std::string name_, program_, starts_;
};
}  // namespace

TEST_F(VantorLauncherTest, StartsTheProgramAndFindsItWhateverTheLetterCase) {
  VantorLauncher launcher(program_, name_);
  EXPECT_FALSE(launcher.IsRunning());
  ASSERT_TRUE(launcher.Launch());
  ASSERT_TRUE(WaitForStarts(1, 5s));
  EXPECT_TRUE(launcher.IsRunning());
  End(Starts()[0]);
  EXPECT_FALSE(launcher.IsRunning());
  VantorLauncher missing((dir_ / "absent").string(), name_);
  EXPECT_FALSE(missing.Launch());
}

TEST_F(VantorLauncherTest, DefaultsToVantorInTheProgramFolder) {
  EXPECT_EQ(VantorLauncher().ProgramPath(), platform::ProgramDir() + "Vantor");
}

TEST_F(VantorLauncherTest, WatchdogKeepsOneVantorRunningWhileNoClientIsConnected) {
  LocalLinkServer::Options options;
  options.port = 0;
  options.vantorPath = program_;
  options.vantorName = name_;
  LocalLinkServer server(nullptr, options);
  ASSERT_TRUE(server.Start());

  // Started once when none runs, and not again while it runs.
  ASSERT_TRUE(WaitForStarts(1, 3s));
  EXPECT_TRUE(NoStartBeyond(1, 2200ms));

  // Started again at the watchdog's next pass (a second apart) after it ends; the bound leaves
  // room for a loaded machine that delays the pass and the stand-in's own start.
  End(Starts()[0]);
  ASSERT_TRUE(WaitForStarts(2, 5s));

  // While a client is connected nothing is started, even with the process gone.
  const int client = linktest::ConnectLoopback(server.Port());
  ASSERT_TRUE(testsupport::Eventually([&] { return server.ClientCount() == 1; }));
  std::this_thread::sleep_for(1100ms);  // the watchdog's pause ends and it sees the client
  End(Starts()[1]);
  EXPECT_TRUE(NoStartBeyond(2, 1500ms));

  // The last client goes: a new Vantor at once.
  ::close(client);
  EXPECT_TRUE(WaitForStarts(3, 5s));
  server.Stop();
}

// A launcher released while its Vantor runs (the link server stopped): the child is reaped once it
// ends, not left a zombie of the classroom client.
TEST_F(VantorLauncherTest, ChildrenOfAReleasedLauncherAreReapedWhenTheyEnd) {
  {
    VantorLauncher launcher(program_, name_);
    ASSERT_TRUE(launcher.Launch());
    ASSERT_TRUE(WaitForStarts(1, 5s));
  }
  const pid_t pid = Starts()[0];
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(testsupport::Eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }))
      << "still a zombie";
  EXPECT_EQ(platform::ChildrenAwaitingReap(), 0u);
  platform::StopChildReaper();
}

// A process of that name elsewhere (another user, another login session, another pid
// namespace) never keeps Vantor from starting.
TEST_F(VantorLauncherTest, AProcessOfThatNameElsewhereDoesNotCount) {
  const std::string other = (dir_ / name_).string();
  fs::copy_file(LINK_TEST_VANTOR, other);
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(other, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    const char* where;
    pid_t (*spawn)(const std::string&, const std::vector<std::string>&);
  } cases[] = {{"another user", testsupport::SpawnAsNobody},
               {"another login session", testsupport::SpawnInNewSession},
               {"another pid namespace", testsupport::SpawnInPidNamespace}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const pid_t pid = c.spawn(other, {});
    if (pid < 0) {
      std::printf("skipped: cannot start a process in %s here\n", c.where);
      continue;
    }
    ASSERT_TRUE(
        testsupport::Eventually([&] { return !platform::FindProcessesByName(name_, true).empty(); },
                                std::chrono::seconds(30)))
        << "the other process did not start";
    VantorLauncher launcher(program_, name_);
    EXPECT_FALSE(launcher.IsRunning());
    for (pid_t p : platform::FindProcessesByName(name_, true)) ::kill(p, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(
        testsupport::Eventually([&] { return platform::FindProcessesByName(name_, true).empty(); },
                                std::chrono::seconds(30)));
  }
}

// A Vantor that ends at once is started again after 1, 2, 4 ... s, not every second, and the
// log says why.
TEST_F(VantorLauncherTest, QuickExitsBackOffAndAreLogged) {
  const std::string quitter = (dir_ / "quitter").string();
  std::ofstream(quitter) << "#!/bin/sh\necho $$ >> \"$LINK_TEST_STARTS\"\nexit 3\n";
  fs::permissions(quitter, fs::perms::owner_all);
  LocalLinkServer::Options options;
  options.port = 0;
  options.vantorPath = quitter;
  options.vantorName = name_;
  LocalLinkServer server(nullptr, options);
  ASSERT_TRUE(server.Start());
  // Starts at 0, ~1 and ~3 s: when the second quick exit is reaped the third start still waits
  // out its 2 s pause.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return Log().find("(exit code 3); next start in 2 s") != std::string::npos; }, 20s))
      << Log();
  EXPECT_EQ(Starts().size(), 2u);
  server.Stop();
  EXPECT_NE(Log().find("(exit code 3); next start in 1 s"), std::string::npos);
}
