/*
 * Opens or creates a file for writing without following a final symlink, and returns its resolved
 * path, or an empty string if it is no regular file.
 */
#include "platform/no_follow_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::string OpenRegularFileNoFollow(const std::string& path, bool* created) {
  // Non-blocking: a FIFO named like the file must not hold the caller.
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // The exclusive attempt comes first because only its success proves that this call created the
  // file.
  int fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  const bool made = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = open(path.c_str(), kFlags);
  if (created) *created = made;
  if (fd < 0) return "";
  struct stat st;
  char real[PATH_MAX];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), real, sizeof real - 1);
  close(fd);
  return n > 0 ? std::string(real, static_cast<size_t>(n)) : std::string();
}

}  // namespace platform
