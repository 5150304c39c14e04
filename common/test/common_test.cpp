/*
 * Exercises the helpers for the data and log folders, the date and time stamps, and the search for
 * the client process. The helpers take their input from environment variables and a settings file,
 * so a test sets these before it calls them. The process test starts a real child and has to reap
 * it before it checks the handle again.
 */
#include "common/common.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <set>
#include <thread>
#include <vector>

#include "platform/settings.h"
#include "testing/polling.h"
#include "testing/temp_dir.h"

namespace {
TEST(Common, OsNameIsThisSystems) { EXPECT_FALSE(GetOSName().empty()); }

TEST(Common, DataFolderIsMadeAndEachCallerGetsItsOwnText) {
  testsupport::DataFolder data;
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Each thread writes only its own element of seen, so the test needs no lock of its own.
      for (int k = 0; k < 200; ++k) seen[i] = GetDataDir();
    });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, data.Data());
  EXPECT_TRUE(std::filesystem::is_directory(data.Data()));
  setenv("APPDATA", (data.path() + "/").c_str(), 1);  // a trailing separator is not doubled
  EXPECT_EQ(GetUserDataDir(), data.Data());
}

TEST(Common, AgoraLogFolderAndStamps) {
  setenv("LOCALAPPDATA", "/l/local", 1);
  EXPECT_EQ(GetAgoraLogDir(), "/l/local/Agora/LumoraTutor/");
  EXPECT_EQ(GetDateStamp().size(), 8u);
  LocalUnixTime t{};
  EXPECT_EQ(GetLocalUnixTime(&t), 0);
  EXPECT_GE(t.milliseconds, 0);
  EXPECT_LE(t.milliseconds, 999);
  EXPECT_EQ(IntToString(-1), "-1");
}

TEST(Common, ClientProcessComesFromTheSetting) {
  testsupport::DataFolder data;
  std::string exe = data.path() + "/MyClient";
  std::filesystem::copy_file("/bin/sleep", exe);
  testsupport::WriteFile(data.path() + "/settings.json", R"({"clientProcessName":"MyClient"})");
  setenv("TAVRIX_SETTINGS", (data.path() + "/settings.json").c_str(), 1);
  platform::ReloadSettingsForTesting();
  EXPECT_FALSE(OpenClientProcess());
  pid_t pid = fork();
  if (pid == 0) {
    execl(exe.c_str(), "MyClient", "5", nullptr);
    _exit(1);
  }
  platform::ProcessHandle found;
  // The child is found under the new name only after execl has replaced its image, so the search
  // is repeated instead of tried once.
  ASSERT_TRUE(testsupport::Eventually([&] {
    found = OpenClientProcess();
    return static_cast<bool>(found);
  }));
  EXPECT_EQ(found.pid(), pid);
  EXPECT_TRUE(found.Terminate());
  waitpid(pid, nullptr, 0);
  // waitpid has reaped the child, so Terminate on the old handle must now report failure.
  EXPECT_FALSE(found.Terminate());
  unsetenv("TAVRIX_SETTINGS");
  platform::ReloadSettingsForTesting();
}
}  // namespace
