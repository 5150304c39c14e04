#include "common/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/inherited_dir.h"

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/common.h"
#include "testing/temp_dir.h"

namespace {
constexpr size_t kLimit = 2 * 1024 * 1024;

class DeviceLog : public ::testing::Test {
 protected:
  void SetUp() override { vantor_log::ResetForTesting(); }
  void TearDown() override { vantor_log::ResetForTesting(); }
  std::string LogFile(const char* suffix = "") { return data.Data() + "log/QvDevice.log" + suffix; }
  testsupport::DataFolder data;
};

TEST_F(DeviceLog, LineFormAndPercent) {
  LogPrint("<%s>: value %d, 100%%", "CMainDlg::OnInit", 42);
  EXPECT_EQ(GetLogPath(), LogFile());
  std::string text = testsupport::ReadFile(LogFile());
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]: <CMainDlg::OnInit>: value 42, 100%\n)")))
      << text;
}

// Messages around and past the line buffer's size come out whole, each on its own line.
TEST_F(DeviceLog, MessagesOfAnyLengthAreWrittenWhole) {
  const size_t lengths[] = {0, 1, 4094, 4095, 4096, 4097, 10000};
  for (size_t n : lengths) LogPrint("<%s>: %s", "Len", std::string(n, 'm').c_str());
  std::istringstream lines(testsupport::ReadFile(LogFile()));
  std::string line;
  for (size_t n : lengths) {
    ASSERT_TRUE(std::getline(lines, line)) << n;
    EXPECT_TRUE(
        std::regex_match(line, std::regex(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]: <Len>: m*)")))
        << n;
    EXPECT_EQ(line.size(), 22 + 7 + n) << n;
  }
  EXPECT_FALSE(std::getline(lines, line));
}

TEST_F(DeviceLog, RotationKeepsTwoOlderFiles) {
  struct Case {
    const char* name;
    bool hasOne, hasTwo;
  } cases[] = {{"fresh", false, false}, {"with .1", true, false}, {"with .1 and .2", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vantor_log::ResetForTesting();
    std::filesystem::remove_all(data.Data() + "log");
    // A log one line short of the limit: the next line reaches it.
    testsupport::WriteFile(LogFile(), std::string(kLimit - 10, 'a'));
    if (c.hasOne) testsupport::WriteFile(LogFile(".1"), "old one\n");
    if (c.hasTwo) testsupport::WriteFile(LogFile(".2"), "old two\n");
    LogPrint("<%s>", "crossing");
    LogPrint("<%s>", "after");
    std::string rotated = testsupport::ReadFile(LogFile(".1"));
    // The file that reached the limit, with the line just written, became ".1".
    EXPECT_EQ(rotated.size(),
              kLimit - 10 + std::string("[03-07 14:05:09.042]: <crossing>\n").size());
    EXPECT_EQ(rotated.substr(rotated.size() - 14), "]: <crossing>\n");
    EXPECT_EQ(testsupport::ReadFile(LogFile(".2")), c.hasOne ? "old one\n" : "");
    EXPECT_NE(testsupport::ReadFile(LogFile()).find("]: <after>\n"), std::string::npos);
    EXPECT_EQ(testsupport::ReadFile(LogFile()).find("crossing"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(LogFile(".3")));
  }
}

TEST_F(DeviceLog, EightThreadsAcrossARotationLeaveEveryLineWhole) {
  testsupport::WriteFile(LogFile(), std::string(kLimit - 20000, '#') + "\n");
  constexpr int kThreads = 8, kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        LogPrint("<%s>: thread %d line %d %s", "T", t, i, "xxxxxxxx");
    });
  for (auto& th : threads) th.join();
  std::istringstream all(testsupport::ReadFile(LogFile(".1")) + testsupport::ReadFile(LogFile()));
  std::regex line(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]: <T>: thread (\d) line (\d+) xxxxxxxx)");
  std::vector<int> next(kThreads, 0);
  std::string l;
  int count = 0;
  while (std::getline(all, l)) {
    if (!l.empty() && l[0] == '#') continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines in its order
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_TRUE(std::filesystem::exists(LogFile(".1")));
}

TEST_F(DeviceLog, UnwritableFolderDropsLinesQuietly) {
  // The log folder's place is taken by a file: nothing can be opened, nothing crashes.
  testsupport::WriteFile(data.Data() + "log", "not a folder");
  LogPrint("<%s>", "lost");
  EXPECT_EQ(testsupport::ReadFile(data.Data() + "log"), "not a folder");
}

// A static whose destructor logs runs after the logger is gone when it was made first.
struct LogsWhenDestroyed {
  ~LogsWhenDestroyed() { LogPrint("<%s>: late", "Static::~Static"); }
};

TEST(DeviceLogAtExit, LinesAfterTheLoggerIsDestroyedAreDropped) {
  // A fresh process (the death test re-runs this binary) so that the logger is made here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = testsupport::InheritedTempDir("LATE_LOG_DIR");
  setenv("APPDATA", dir.c_str(), 1);
  EXPECT_EXIT(
      {
        static LogsWhenDestroyed late;
        LogPrint("<%s>: first", "Test::Body");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(dir + "/TavrixData/log/QvDevice.log");
  std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find("<Test::Body>: first"), std::string::npos);
  EXPECT_EQ(text.find("late"), std::string::npos);
  testsupport::DropInheritedTempDir("LATE_LOG_DIR");
}
}  // namespace
