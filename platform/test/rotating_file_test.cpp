#include "platform/rotating_file.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace {
TEST(RotateFiles, ShiftsTheNumberedFilesAndDropsTheOldest) {
  testutil::TempDir dir;
  const std::string log = dir / "a.log";
  testutil::WriteFile(log, "now");
  testutil::WriteFile(log + ".1", "older");
  testutil::WriteFile(log + ".2", "oldest");
  platform::RotateFiles(log, 2);
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_EQ(testutil::ReadFile(log + ".1"), "now");
  EXPECT_EQ(testutil::ReadFile(log + ".2"), "older");
  EXPECT_FALSE(std::filesystem::exists(log + ".3"));
}

TEST(RotateFiles, AGapInTheNumbersIsNoError) {
  testutil::TempDir dir;
  const std::string log = dir / "b.log";
  testutil::WriteFile(log, "now");
  testutil::WriteFile(log + ".2", "two");
  platform::RotateFiles(log, 3);
  EXPECT_EQ(testutil::ReadFile(log + ".1"), "now");
  EXPECT_FALSE(std::filesystem::exists(log + ".2"));
  EXPECT_EQ(testutil::ReadFile(log + ".3"), "two");
}
}  // namespace
