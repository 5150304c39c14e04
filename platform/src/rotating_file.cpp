/*
 * Keeps numbered older copies of a file, and opens and writes files at descriptor level. WriteAll
 * is the loop that AppendFlushed uses to write through an open stream's descriptor.
 */
#include "platform/rotating_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace platform {
// With keep 3, path.3 is removed, path.2 becomes path.3, path.1 becomes path.2 and path becomes
// path.1. Going from the highest number down keeps a copy from being overwritten before it has
// moved.
void RotateFiles(const std::string& path, int keep) {
  auto numbered = [&path](int i) { return path + "." + std::to_string(i); };
  std::remove(numbered(keep).c_str());
  // A missing older file leaves a gap, not an error.
  for (int i = keep - 1; i >= 1; --i) std::rename(numbered(i).c_str(), numbered(i + 1).c_str());
  std::rename(path.c_str(), numbered(1).c_str());
}
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // A write may take only part of the data, so the loop goes on from the first unwritten byte.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool AppendFlushed(FILE* file, const char* data, size_t size) {
  return WriteAll(fileno(file), data, size);
}

FILE* OpenPrivateFile(const std::string& path, const char* mode) {
  int flags = O_CLOEXEC | O_CREAT;
  const int access = std::strchr(mode, '+') ? O_RDWR : O_WRONLY;
  if (mode[0] == 'a')
    flags |= access | O_APPEND;
  else if (mode[0] == 'w')
    flags |= access | O_TRUNC;
  else {
    errno = EINVAL;
    return nullptr;
  }
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, mode);
  // fdopen takes over the descriptor only when it succeeds.
  if (!file) ::close(fd);
  return file;
}

}  // namespace platform
