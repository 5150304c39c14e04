#include "platform/rotating_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace {
TEST(RotateFiles, ShiftsTheNumberedFilesAndDropsTheOldest) {
  testsupport::TempDir dir;
  const std::string log = dir / "a.log";
  testsupport::WriteFile(log, "now");
  testsupport::WriteFile(log + ".1", "older");
  testsupport::WriteFile(log + ".2", "oldest");
  platform::RotateFiles(log, 2);
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_EQ(testsupport::ReadFile(log + ".1"), "now");
  EXPECT_EQ(testsupport::ReadFile(log + ".2"), "older");
  EXPECT_FALSE(std::filesystem::exists(log + ".3"));
}

TEST(RotateFiles, AGapInTheNumbersIsNoError) {
  testsupport::TempDir dir;
  const std::string log = dir / "b.log";
  testsupport::WriteFile(log, "now");
  testsupport::WriteFile(log + ".2", "two");
  platform::RotateFiles(log, 3);
  EXPECT_EQ(testsupport::ReadFile(log + ".1"), "now");
  EXPECT_FALSE(std::filesystem::exists(log + ".2"));
  EXPECT_EQ(testsupport::ReadFile(log + ".3"), "two");
}

// Many threads appending to one shared log file.
class SharedLogFileTest : public ::testing::Test {
 protected:
  static constexpr int kThreads = 8;
  static constexpr int kLines = 1500;

  // "t<thread> n<index> <filler>\n", of a length that varies with the index.
  static std::string Line(int t, int n) {
    char head[32];
    std::snprintf(head, sizeof head, "t%d n%d ", t, n);
    std::string line = head;
    line.append(size_t(n % 61), 'x');
    line += '\n';
    return line;
  }

  // Every thread's lines, each whole, once and in the thread's order, across `texts` read in
  // file order.
  static void ExpectEveryLineOnceInOrder(const std::vector<std::string>& texts) {
    std::map<int, int> next;
    for (const std::string& text : texts) {
      std::istringstream in(text);
      std::string line;
      while (std::getline(in, line)) {
        int t = -1, n = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d", &t, &n), 2) << line;
        ASSERT_EQ(line + "\n", Line(t, n));
        ASSERT_EQ(n, next[t]) << "thread " << t;
        next[t] = n + 1;
      }
    }
    ASSERT_EQ(next.size(), size_t(kThreads));
    for (auto [t, n] : next) EXPECT_EQ(n, kLines) << "thread " << t;
  }

  // Every thread appends its lines; `after` runs after each call, on the thread that made it.
  static void AppendFromEveryThread(platform::SharedLogFile& file,
                                    const std::function<void(int t, int n)>& after = nullptr) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int n = 0; n < kLines; ++n) {
          const std::string line = Line(t, n);
          file.Append(line.data(), line.size());
          if (after) after(t, n);
        }
      });
    for (auto& th : threads) th.join();
  }

  testsupport::TempDir dir;
  const std::string path = dir / "shared.log";
};

TEST_F(SharedLogFileTest, EachLineIsInTheFileWholeOnceInOrderWhenItsCallReturns) {
  platform::SharedLogFile file([&] { return path; }, 1L << 40, 2);
  // After each call, the size of the file then: the line must lie within it.
  std::vector<std::vector<off_t>> sizeAfter(kThreads, std::vector<off_t>(kLines));
  AppendFromEveryThread(file, [&](int t, int n) {
    struct stat st {};
    sizeAfter[t][n] = ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  });
  const std::string text = testsupport::ReadFile(path);
  ExpectEveryLineOnceInOrder({text});
  // Where each line ends in the file.
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start) + 1;
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(text.c_str() + start, "t%d n%d", &t, &n), 2);
    ASSERT_LE(end, size_t(sizeAfter[t][n])) << "returned before it was written: " << Line(t, n);
    start = end;
  }
}

TEST_F(SharedLogFileTest, RotatesRightAfterTheLineThatReachesTheLimit) {
  constexpr long kLimit = 8192;
  constexpr int kKeep = 1000;  // nothing dropped, so every line can be found again
  platform::SharedLogFile file([&] { return path; }, kLimit, kKeep);
  AppendFromEveryThread(file);
  int rotated = 0;
  while (std::filesystem::exists(path + "." + std::to_string(rotated + 1))) ++rotated;
  ASSERT_GT(rotated, 10);
  std::vector<std::string> texts;
  for (int i = rotated; i >= 1; --i) {
    const std::string text = testsupport::ReadFile(path + "." + std::to_string(i));
    const size_t lastLine = text.size() - 1 - text.rfind('\n', text.size() - 2);
    EXPECT_GE(long(text.size()), kLimit) << i;
    EXPECT_LT(long(text.size() - lastLine), kLimit) << i;
    texts.push_back(text);
  }
  const std::string current = testsupport::ReadFile(path);
  EXPECT_LT(long(current.size()), kLimit);
  texts.push_back(current);
  ExpectEveryLineOnceInOrder(texts);
}

TEST_F(SharedLogFileTest, WhatPrepareWritesFollowsTheOrderOfTheFile) {
  platform::SharedLogFile file([&] { return path; }, 1L << 40, 2);
  long counter = 0;  // changed only by prepare, under the queue's lock
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int n = 0; n < kLines; ++n) {
        char line[] = "0000000000\n";
        struct Call {
          long* counter;
          char* line;
        } call{&counter, line};
        file.Append(
            line, sizeof line - 1,
            [](void* c) {
              auto* call = static_cast<Call*>(c);
              std::snprintf(call->line, 11, "%010ld", (*call->counter)++);
              call->line[10] = '\n';
            },
            &call);
      }
    });
  for (auto& th : threads) th.join();
  std::istringstream in(testsupport::ReadFile(path));
  std::string line;
  long expected = 0;
  while (std::getline(in, line)) ASSERT_EQ(std::stol(line), expected++);
  EXPECT_EQ(expected, long(kThreads) * kLines);
}

TEST_F(SharedLogFileTest, ResetOpensAnewAtTheNextPathAndShutDropsLaterLines) {
  std::atomic<int> which{1};
  platform::SharedLogFile file([&] { return path + std::to_string(which.load()); }, 1L << 40, 2);
  file.Append("one\n", 4);
  which = 2;
  file.Append("still one\n", 10);
  file.Reset();
  file.Append("two\n", 4);
  // Threads still appending while the file is shut: each either gets its line in or drops it.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) file.Append("late\n", 5);
    });
  file.Shut();
  for (auto& th : threads) th.join();
  const size_t before = testsupport::ReadFile(path + "2").size();
  file.Append("after\n", 6);
  EXPECT_EQ(testsupport::ReadFile(path + "1"), "one\nstill one\n");
  const std::string second = testsupport::ReadFile(path + "2");
  EXPECT_EQ(second.rfind("two\n", 0), 0u);
  EXPECT_EQ(second.size(), before);
  EXPECT_EQ(second.find("after"), std::string::npos);
}
}  // namespace
