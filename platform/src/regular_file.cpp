/*
 * Reads a whole regular file into memory, refusing a final symlink and telling a missing file from
 * an unusable one, a failed allocation and a short read.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
RegularFileRead ReadRegularFile(const std::string& path, std::vector<unsigned char>& data,
                                int& error) {
  error = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return RegularFileRead::kMissing;
  if (fd < 0) {
    error = errno;
    return RegularFileRead::kUnusable;
  }
  struct stat st;
  if (fstat(fd, &st) != 0)
    error = errno;
  else if (!S_ISREG(st.st_mode))
    error = EINVAL;
  if (error != 0 || st.st_size == 0) {  // an empty regular file has no error of its own
    close(fd);
    return RegularFileRead::kUnusable;
  }
  try {
    data.resize(static_cast<size_t>(st.st_size));
  } catch (...) {
    close(fd);
    return RegularFileRead::kNoMemory;
  }
  size_t got = 0;
  // Reads up to the size fstat gave: a file that shrinks meanwhile yields kReadFailed with error
  // still 0, and bytes added later are ignored.
  while (got < data.size()) {
    const ssize_t r = read(fd, data.data() + got, data.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  return got == data.size() ? RegularFileRead::kRead : RegularFileRead::kReadFailed;
}
}  // namespace platform
