/*
 * Checks how stored files are replaced, extended and created on disk. A replacement must survive a
 * writer killed at random moments, so that a reader finds one complete content, the old or the
 * new. An append must cope with a torn last line, and each way of creating a file is judged by the
 * mode it leaves. Each test has its own temporary folder, so counting the files in it also reveals
 * leftovers of a write.
 */
#include "platform/stored_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "platform/no_follow_file.h"
#include "platform/rotating_file.h"

#include "testing/kill_writer.h"
#include "testing/temp_dir.h"

namespace {
// Each line is width bytes long including its newline, so width must be at least 1: back() on an
// empty string is undefined. For example, 2200 lines of 1000 bytes give 2,200,000 bytes.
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
  // The two differ in letter and in length (2,200,000 and 630,000 bytes), so a mixed or shortened
  // file equals neither.
  const std::string a = Lines('a', 2200, 1000), b = Lines('b', 700, 900);
  ASSERT_TRUE(platform::ReplaceFileContent(path, a));
  int sawA = 0, sawB = 0;
  // The writer stores a for odd i and b for even i, so a kill can hit the change in either
  // direction.
  testsupport::KillWriterAtRandomPoints(
      30, 40000, 3, [&](int i) { platform::ReplaceFileContent(path, i % 2 ? a : b); },
      [&](int round) {
        std::string now;
        // A failed ASSERT leaves only this lambda: the round is not counted, but the test goes on.
        ASSERT_TRUE(platform::ReadFileContent(path, now)) << round;
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
        (now == a ? sawA : sawB)++;
      });
  // At least one round must have passed its checks, or the test would have shown nothing.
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
  // 0640 is not the 0600 that a newly created file gets, so it must have been carried over from
  // the old file.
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
  // The torn piece gets a newline of its own, so it spoils one line only and the appended record
  // stays whole.
  EXPECT_EQ(testsupport::ReadFile(path), "{\"a\":1}\n{\"b\":\n{\"c\":3}\n");
  std::string content;
  EXPECT_FALSE(platform::ReadFileContent(dir / "missing", content));
}
// Whatever the umask, a file these writers create is readable by its user alone; a file that
// was there keeps the mode it had.
TEST(StoredFile, FilesCreatedAreTheUsersAlone) {
  struct Writer {
    const char* name;
    std::function<bool(const std::string&)> write;
  };
  // Makes a writer for one open mode. The result of fclose counts too, because buffered text may
  // reach the file only then and fail there.
  auto viaFile = [](const char* mode) {
    return [mode](const std::string& path) {
      FILE* f = platform::OpenPrivateFile(path, mode);
      if (!f) return false;
      std::fputs("x\n", f);
      return std::fclose(f) == 0;
    };
  };
  const Writer writers[] = {
      {"ReplaceFileContent",
       [](const std::string& p) { return platform::ReplaceFileContent(p, "x"); }},
      {"AppendLinesToFile",
       [](const std::string& p) { return platform::AppendLinesToFile(p, "x\n"); }},
      {"EnsureReadableFile", [](const std::string& p) { return platform::EnsureReadableFile(p); }},
      {"OpenRegularFileNoFollow",
       [](const std::string& p) { return !platform::OpenRegularFileNoFollow(p, nullptr).empty(); }},
      {"OpenPrivateFile a", viaFile("a")},
      {"OpenPrivateFile wb", viaFile("wb")},
      {"OpenPrivateFile a+", viaFile("a+")},
  };
  // A mask of 0 takes no permission bits away, so the 0600 expected below has to come from the
  // writers themselves. The mask belongs to the whole process and is put back after the loop.
  const mode_t oldMask = ::umask(0);
  testsupport::TempDir dir;
  for (const Writer& w : writers) {
    const std::string made = dir / (std::string("new ") + w.name);
    ASSERT_TRUE(w.write(made)) << w.name;
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << w.name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << w.name;

    const std::string kept = dir / (std::string("old ") + w.name);
    testsupport::WriteFile(kept, "old\n");
    // Set by chmod and wider than 0600, so a writer that tightened an existing file would be
    // noticed.
    ASSERT_EQ(::chmod(kept.c_str(), 0644), 0);
    ASSERT_TRUE(w.write(kept)) << w.name;
    ASSERT_EQ(::stat(kept.c_str(), &st), 0) << w.name;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << w.name;
  }
  ::umask(oldMask);
  // Cleared first, so that EINVAL can only stem from this call. A read-only mode is refused before
  // a file is made.
  errno = 0;
  EXPECT_EQ(platform::OpenPrivateFile(dir / "read", "r"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(std::filesystem::exists(dir / "read"));
}
}  // namespace
