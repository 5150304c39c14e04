// Reading a file that must be regular, how a child ended, and libraries loaded by name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/child_status.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/regular_file.h"
#include "testing/polling.h"
#include "testing/temp_dir.h"

namespace {

using platform::RegularFileRead;

TEST(RegularFile, ReadsOnlyARegularFileOfItsOwn) {
  testsupport::TempDir dir;
  // The explicit length 3 keeps the zero byte and the "b" after it; built from the bare literal,
  // the string would end at "a".
  testsupport::WriteFile(dir / "dump", std::string("a\0b", 3));
  testsupport::WriteFile(dir / "empty", "");
  testsupport::WriteFile(dir / "private", "private");
  // The target is a readable, non-empty regular file, so a kUnusable result can only come from the
  // link itself.
  std::filesystem::create_symlink(dir / "private", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // a reader would block on open
  std::filesystem::create_directory(dir / "folder");
  struct Row {
    const char* name;
    RegularFileRead result;
    // kUnusable comes both ways: the empty file leaves error at 0, while the link, fifo and folder
    // set it. A missing file also reports 0.
    bool withError;
  };
  const Row rows[] = {
      {"dump", RegularFileRead::kRead, false},      {"missing", RegularFileRead::kMissing, false},
      {"empty", RegularFileRead::kUnusable, false}, {"link", RegularFileRead::kUnusable, true},
      {"fifo", RegularFileRead::kUnusable, true},   {"folder", RegularFileRead::kUnusable, true},
  };
  for (const Row& row : rows) {
    std::vector<unsigned char> data;
    // Starts nonzero, so a call that never writes it fails the rows that expect no error.
    int error = -1;
    EXPECT_EQ(platform::ReadRegularFile(dir / row.name, data, error), row.result) << row.name;
    EXPECT_EQ(error != 0, row.withError) << row.name << " " << error;
    if (row.result == RegularFileRead::kRead) {
      EXPECT_EQ(std::string(data.begin(), data.end()), std::string("a\0b", 3));
    }
  }
}

TEST(ChildStatus, TellsHowAChildEnded) {
  struct Row {
    std::vector<std::string> args;
    std::string how;
  };
  // In the second row $$ is the shell's own pid, so the shell dies of SIGTERM, which is 15.
  const Row rows[] = {
      {{"-c", "exit 3"}, "exit code 3"},
      {{"-c", "kill -TERM $$"}, "signal 15"},
  };
  for (const Row& row : rows) {
    const pid_t pid = platform::SpawnProcess("/bin/sh", row.args);
    ASSERT_GT(pid, 0);
    platform::ChildStatus status;
    // The lambda keeps the last poll in status, because the poll that sees the end also collects
    // the child and a later one can't tell how it ended.
    EXPECT_TRUE(testsupport::Eventually([&] { return (status = platform::PollChild(pid)).ended; }));
    EXPECT_EQ(status.how, row.how);
    // Collected once: a second look finds it gone.
    EXPECT_EQ(platform::PollChild(pid).how, "reaped elsewhere");
  }
}

TEST(ChildStatus, ARunningChildHasNotEnded) {
  const pid_t pid = platform::SpawnProcess("/bin/sleep", {"30"});
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(platform::PollChild(pid).ended);
  ASSERT_TRUE(platform::TerminateProcess(pid));
  // Polling until the end also reaps the child, so no zombie is left.
  EXPECT_TRUE(testsupport::Eventually([&] { return platform::PollChild(pid).ended; }));
  EXPECT_EQ(platform::CurrentUser(), ::geteuid());
}

TEST(Library, LoadsByNameAndFindsSymbols) {
  void* library = platform::LoadLibrary("libm.so.6");
  ASSERT_NE(library, nullptr);
  auto* cosine = reinterpret_cast<double (*)(double)>(platform::LibrarySymbol(library, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(platform::LibrarySymbol(library, "no_such_symbol"), nullptr);
  platform::FreeLibrary(library);
  EXPECT_EQ(platform::LoadLibrary("libno_such_library.so"), nullptr);
  // With glibc a null handle given to dlsym means the global search scope, where "cos" might be
  // found, so null needs its own answer.
  EXPECT_EQ(platform::LibrarySymbol(nullptr, "cos"), nullptr);
}

}  // namespace
