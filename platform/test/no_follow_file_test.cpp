// Opening a file by name without following a link there: what each kind of name gives.
#include "platform/no_follow_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "testing/temp_dir.h"

namespace {

TEST(NoFollowFile, OnlyRegularFilesAtTheNameItselfAreOpened) {
  testsupport::TempDir dir;
  const std::string real = std::filesystem::canonical(dir.path()).string();
  testsupport::WriteFile(dir / "kept", "old");
  testsupport::WriteFile(dir / "target", "");
  auto nothing = [](const std::string&) {};
  auto linkTo = [&](const char* target) {
    return [&dir, target](const std::string& p) {
      ASSERT_EQ(symlink((dir / target).c_str(), p.c_str()), 0);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool opened, created;
  } cases[] = {
      {"new", nothing, true, true},
      {"kept", nothing, true, false},
      {"dangling", linkTo("nowhere"), false, false},
      {"link", linkTo("target"), false, false},
      {"folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, false, false},
      // Opened without blocking: no reader is needed, and no FIFO is a recording.
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    c.make(path);
    bool created = !c.created;
    const std::string opened = platform::OpenRegularFileNoFollow(path, &created);
    EXPECT_EQ(opened, c.opened ? real + "/" + c.name : "");
    EXPECT_EQ(created, c.created);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));  // nothing made behind a link
  EXPECT_EQ(testsupport::ReadFile(dir / "kept"), "old");   // opened, not cut short
}

}  // namespace
