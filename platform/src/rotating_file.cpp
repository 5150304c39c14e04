#include "platform/rotating_file.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>

namespace platform {
void RotateFiles(const std::string& path, int keep) {
  auto numbered = [&path](int i) { return path + "." + std::to_string(i); };
  std::remove(numbered(keep).c_str());
  // A missing older file leaves a gap, not an error.
  for (int i = keep - 1; i >= 1; --i) std::rename(numbered(i).c_str(), numbered(i + 1).c_str());
  std::rename(path.c_str(), numbered(1).c_str());
}
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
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

}  // namespace platform
