#include "platform/stored_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/kill_writer.h"
#include "testing/temp_dir.h"

namespace {
std::string Lines(char c, size_t count, size_t width) {
  std::string line(width, c);
  line.back() = '\n';
  std::string out;
  for (size_t i = 0; i < count; ++i) out += line;
  return out;
}

TEST(StoredFile, AWriterKilledAtAnyPointLeavesTheOldOrTheNewContent) {
  testsupport::TempDir dir;
  const std::string path = dir / "cachedata";
  const std::string a = Lines('a', 2200, 1000), b = Lines('b', 700, 900);
  ASSERT_TRUE(platform::ReplaceFileContent(path, a));
  int sawA = 0, sawB = 0;
  testsupport::KillWriterAtRandomPoints(
      30, 40000, 3, [&](int i) { platform::ReplaceFileContent(path, i % 2 ? a : b); },
      [&](int round) {
        std::string now;
        ASSERT_TRUE(platform::ReadFileContent(path, now)) << round;
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
        (now == a ? sawA : sawB)++;
      });
  EXPECT_GT(sawA + sawB, 0);
  // The next write clears what the killed writers left beside the file.
  ASSERT_TRUE(platform::ReplaceFileContent(path, a));
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

TEST(StoredFile, ReplaceKeepsTheModeAndRefusesFolders) {
  testsupport::TempDir dir;
  const std::string path = dir / "device.ini";
  ASSERT_TRUE(platform::ReplaceFileContent(path, "one"));
  chmod(path.c_str(), 0640);
  ASSERT_TRUE(platform::ReplaceFileContent(path, "two"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(testsupport::ReadFile(path), "two");
  EXPECT_FALSE(platform::ReplaceFileContent(dir.path(), "x"));
  EXPECT_FALSE(platform::ReplaceFileContent(dir / "missing/file", "x"));
  // Nothing but the file itself is left beside it.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

TEST(StoredFile, AppendEndsATornLastLineFirst) {
  testsupport::TempDir dir;
  const std::string path = dir / "cachedata";
  ASSERT_TRUE(platform::AppendLinesToFile(path, "{\"a\":1}\n"));
  testsupport::WriteFile(path, "{\"a\":1}\n{\"b\":");  // an append that died half-way
  ASSERT_TRUE(platform::AppendLinesToFile(path, "{\"c\":3}\n"));
  EXPECT_EQ(testsupport::ReadFile(path), "{\"a\":1}\n{\"b\":\n{\"c\":3}\n");
  std::string content;
  EXPECT_FALSE(platform::ReadFileContent(dir / "missing", content));
}
}  // namespace
