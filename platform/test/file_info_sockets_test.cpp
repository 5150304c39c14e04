/*
 * These tests run file queries and a loopback TCP connect against real files and sockets, and
 * check the reported reason for a failure as well as the success flag. The file tests build their
 * own temporary folder, so they share no state. The connect test keeps one listener open
 * throughout and compares descriptor counts around its attempts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/file_info.h"
#include "platform/socket.h"
#include "testing/free_port.h"
#include "testing/link_sockets.h"
#include "testing/polling.h"
#include "testing/temp_dir.h"

namespace {

TEST(FileInfo, KindSizeAndMissingFiles) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "five.txt", "12345");
  testsupport::WriteFile(dir / "empty.txt", "");
  struct Case {
    std::string path;
    bool found, regular, directory;
    uint64_t size;
    int error;
  } cases[] = {
      {dir / "five.txt", true, true, false, 5, 0},
      {dir / "empty.txt", true, true, false, 0, 0},
      {dir.path(), true, false, true, 0, 0},
      {dir / "missing.txt", false, false, false, 0, ENOENT},
      {"", false, false, false, 0, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    platform::FileInfo info;
    int error = 0;
    ASSERT_EQ(platform::GetFileInfo(c.path, info, &error), c.found);
    EXPECT_EQ(error, c.error);
    if (!c.found) continue;
    EXPECT_EQ(info.regular, c.regular);
    EXPECT_EQ(info.directory, c.directory);
    // Size is compared for regular files only, since what a folder reports depends on the file
    // system.
    if (c.regular) {
      EXPECT_EQ(info.size, c.size);
    }
  }
}

// The identity follows the file, not its name: the upload marks rely on it.
TEST(FileInfo, IdentityFollowsTheFileNotTheName) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "log.txt", "old");
  platform::FileInfo before, renamed, fresh;
  ASSERT_TRUE(platform::GetFileInfo(dir / "log.txt", before));
  ASSERT_EQ(std::rename((dir / "log.txt").c_str(), (dir / "log.1.txt").c_str()), 0);
  ASSERT_TRUE(platform::GetFileInfo(dir / "log.1.txt", renamed));
  // The renamed file still exists here, so the file system cannot hand its identity to the new
  // log.txt. Deleting it instead could let the same inode number come back and break the last
  // check.
  testsupport::WriteFile(dir / "log.txt", "new");
  ASSERT_TRUE(platform::GetFileInfo(dir / "log.txt", fresh));
  // Two empty ids would also satisfy the equality below.
  EXPECT_FALSE(before.id.empty());
  EXPECT_EQ(renamed.id, before.id);
  EXPECT_NE(fresh.id, before.id);
}

TEST(FileInfo, OpenForReadingSaysWhyNot) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "a.mp4", "x");
  EXPECT_EQ(platform::OpenForReadingError(dir / "a.mp4"), 0);
  EXPECT_EQ(platform::OpenForReadingError(dir / "none.mp4"), ENOENT);
}

TEST(ConnectTcp, ConnectsOrSaysWhichStepFailedWithoutLeakingTheSocket) {
  uint16_t port = 0;
  const int listener = linktest::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  // Taken after the listener opens, so that descriptor is in both counts.
  const int fdsBefore = testsupport::CountEntries("/proc/self/fd");

  const platform::TcpConnectResult made = platform::ConnectTcp("127.0.0.1", port);
  EXPECT_EQ(made.failure, platform::TcpConnectResult::kNone);
  ASSERT_GE(made.fd, 0);
  // The kernel completes the connection from the listen backlog, so connecting first and accepting
  // afterwards works on one thread.
  const int accepted = linktest::AcceptOne(listener);
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  ::close(made.fd);

  const platform::TcpConnectResult refused =
      platform::ConnectTcp("127.0.0.1", testsupport::FreePort());
  EXPECT_EQ(refused.failure, platform::TcpConnectResult::kConnect);
  EXPECT_EQ(refused.error, ECONNREFUSED);
  EXPECT_EQ(refused.fd, -1);

  // The listener still accepts on this port, so the failure can only come from the address text: a
  // host name is not resolved.
  const platform::TcpConnectResult badAddress = platform::ConnectTcp("localhost", port);
  EXPECT_EQ(badAddress.failure, platform::TcpConnectResult::kAddress);
  EXPECT_EQ(badAddress.fd, -1);

  // The successful pair was closed above, so equal counts mean the two failed attempts left
  // nothing open.
  EXPECT_EQ(testsupport::CountEntries("/proc/self/fd"), fdsBefore);
  ::close(listener);
}

}  // namespace
