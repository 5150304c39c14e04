#include "services/crash_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "platform/folders.h"
#include "platform/process.h"
#include "platform/text.h"
#include "testing/child_process.h"
#include "testing/https_services.h"
#include "testing/polling.h"
#include "common/ini.h"

using http_testing::TestEnvironment;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

struct Guard {
  int first, value;
};

std::optional<Guard> ReadGuard(const std::string& dataDir, const wchar_t* section) {
  if (!platform::FileExists(dataDir + "QvConfig.ini")) return std::nullopt;
  ini file(dataDir + "QvConfig.ini");
  return Guard{file.ReadInt(section, L"First", -1), file.ReadInt(section, L"value", -1)};
}

// The guard protocol for both guards, as a table: the file at start, whether the operation
// runs, the file after Begin and after End.
TEST(CrashGuards, ProtocolTable) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no QvConfig.ini
    bool runs;
    std::optional<Guard> afterBegin, afterEnd;
  } cases[] = {
      {"no file: first start is marked", nullptr, true, Guard{1, 0}, Guard{1, 1}},
      {"earlier start never finished", "[S]\nFirst=1\nvalue=0\n", false, Guard{1, 0}, std::nullopt},
      {"finished run", "[S]\nFirst=1\nvalue=1\n", true, Guard{1, 1}, Guard{1, 1}},
      {"other section only", "[X]\nFirst=1\nvalue=0\n", true, Guard{1, 0}, Guard{1, 1}},
  };
  struct Kind {
    const wchar_t* section;
    const char* sectionA;
    bool (*begin)();
    void (*end)();
    std::atomic<int32_t> CrashGuardFlags::*first;
    std::atomic<int32_t> CrashGuardFlags::*value;
  } kinds[] = {
      {L"face", "face", &FaceGuardBegin, &FaceGuardEnd, &CrashGuardFlags::faceFirst,
       &CrashGuardFlags::faceValue},
      {L"screen", "screen", &ScreenGuardBegin, &ScreenGuardEnd, &CrashGuardFlags::screenFirst,
       &CrashGuardFlags::screenValue},
  };
  for (const auto& kind : kinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.sectionA) + ": " + c.name);
      TestEnvironment env;
      std::string dataDir = env.DataDir();
      ASSERT_TRUE(platform::MakeDirs(dataDir));
      if (c.file) {
        std::string text = std::regex_replace(c.file, std::regex("\\[S\\]"),
                                              std::string("[") + kind.sectionA + "]");
        WriteFile(dataDir + "QvConfig.ini", text);
      }
      ReadCrashGuards();
      bool runs = kind.begin();
      EXPECT_EQ(runs, c.runs);
      auto after = ReadGuard(dataDir, kind.section);
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->first, c.afterBegin->first);
      EXPECT_EQ(after->value, c.afterBegin->value);
      EXPECT_EQ((CrashGuards().*kind.first).load(), c.afterBegin->first);
      EXPECT_EQ((CrashGuards().*kind.value).load(), c.afterBegin->value);
      if (runs) {
        kind.end();
        after = ReadGuard(dataDir, kind.section);
        EXPECT_EQ(after->first, c.afterEnd->first);
        EXPECT_EQ(after->value, c.afterEnd->value);
        EXPECT_EQ((CrashGuards().*kind.value).load(), 1);
        // A later start in the same run goes ahead without marking.
        EXPECT_TRUE(kind.begin());
        EXPECT_EQ(ReadGuard(dataDir, kind.section)->value, 1);
      } else {
        // Every start of this run is skipped.
        EXPECT_FALSE(kind.begin());
      }
    }
  }
}

TEST(CrashGuards, MissingFileReadsAsZero) {
  TestEnvironment env;
  ReadCrashGuards();
  EXPECT_EQ(CrashGuards().faceFirst.load(), 0);
  EXPECT_EQ(CrashGuards().faceValue.load(), 0);
  EXPECT_EQ(CrashGuards().screenFirst.load(), 0);
  EXPECT_EQ(CrashGuards().screenValue.load(), 0);
}

// A stand-in classroom client: a copy of `sleep` under the given name.
pid_t StartStandIn(const testsupport::TempDir& folder, const std::string& name) {
  return platform::SpawnProcess(testsupport::CopySleepAs(folder, name), {"60"});
}

// Ends the stand-ins whatever the test's outcome: they hold ctest's output pipe.
struct KillAtEnd {
  std::vector<pid_t> pids;
  ~KillAtEnd() {
    for (pid_t pid : pids) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool Ended(pid_t pid, int& status) {
  return testsupport::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                 std::chrono::seconds(5));
}

TEST(AddonCrashFilter, CrashWritesOneDumpAndEndsTheClient) {
  // Names of our own so that parallel tests' processes are never touched.
  std::string clientName = "LtStub" + std::to_string(getpid() % 100000);
  std::string otherCase = "ltstub" + std::to_string(getpid() % 100000);
  Json::Value settings;
  settings["clientProcessName"] = clientName;
  TestEnvironment env(settings);
  testsupport::TempDir bin;
  pid_t client = StartStandIn(bin, clientName);
  pid_t lower = StartStandIn(bin, otherCase);
  // The same client in another login session: another user's or another desktop's lesson.
  pid_t otherLesson = testsupport::SpawnInNewSession(bin / clientName, {"60"});
  KillAtEnd standIns{{client, lower, otherLesson}};
  ASSERT_GT(client, 0);
  ASSERT_GT(lower, 0);
  ASSERT_GT(otherLesson, 0);

  std::string child = testsupport::BuildDir() + "/tests/addon_crash_child";
  pid_t crasher = fork();
  if (crasher == 0) {
    execl(child.c_str(), child.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(crasher, 0);
  int status = 0;
  ASSERT_TRUE(Ended(crasher, status));
  // It died of the crash (or its sanitizer's report of it), not by a clean exit.
  EXPECT_TRUE(WIFSIGNALED(status) ||
              (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 127));

  std::vector<std::string> dumps;
  for (const auto& e : std::filesystem::directory_iterator(env.DataDir() + "dmp"))
    dumps.push_back(e.path().filename().string());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(std::regex_match(dumps[0], std::regex(R"(T_DMP_\d{14}_2\.2\.3\.dmp)"))) << dumps[0];
  EXPECT_FALSE(ReadFile(env.DataDir() + "dmp/" + dumps[0]).empty());

  int clientStatus = 0;
  ASSERT_TRUE(Ended(client, clientStatus));
  EXPECT_TRUE(WIFSIGNALED(clientStatus));
  standIns.pids = {lower, otherLesson};
  // Letter case counts, and so does the session: those stand-ins live on.
  int lowerStatus = 0;
  EXPECT_EQ(waitpid(lower, &lowerStatus, WNOHANG), 0);
  EXPECT_EQ(waitpid(otherLesson, &lowerStatus, WNOHANG), 0);
}

TEST(AddonCrashFilter, InstallMakesTheDumpFolder) {
  TestEnvironment env;
  EXPECT_EQ(AddonDumpFolder(), env.DataDir() + "dmp/");
  EXPECT_FALSE(platform::IsDir(AddonDumpFolder()));
  InstallAddonCrashFilter();
  EXPECT_TRUE(platform::IsDir(AddonDumpFolder()));
  // The first installation stays.
  EXPECT_FALSE(InstallAddonCrashFilter());
}

}  // namespace
