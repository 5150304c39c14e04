/*
 * Reads a path's kind, size and identity, and tests whether it opens for reading, giving failures
 * as errno values.
 */
#include "platform/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool GetFileInfo(const std::string& path, FileInfo& info, int* error) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    if (error) *error = path.empty() ? ENOENT : errno;
    return false;
  }
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  // Device and inode together name the file, so hard links and symbolic links to it yield the same
  // id.
  info.id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  return true;
}

int OpenForReadingError(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

}  // namespace platform
