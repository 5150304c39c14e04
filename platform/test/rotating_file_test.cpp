/*
 * Checks on real files that rotation moves a log to ".1" and each numbered file one number up,
 * within the given count.
 */
#include "platform/rotating_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace {
TEST(RotateFiles, ShiftsTheNumberedFilesAndDropsTheOldest) {
  testsupport::TempDir dir;
  const std::string log = dir / "a.log";
  testsupport::WriteFile(log, "now");
  testsupport::WriteFile(log + ".1", "older");
  testsupport::WriteFile(log + ".2", "oldest");
  // With a count of 2, "older" moves from .1 to .2 in place of "oldest", and "now" becomes .1. No
  // new log is created here.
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
  // The gap moves along: .2 went to .3 although .1 was missing, and the log filled .1.
  EXPECT_FALSE(std::filesystem::exists(log + ".2"));
  EXPECT_EQ(testsupport::ReadFile(log + ".3"), "two");
}
}  // namespace
