/*
 * Holds an exclusive lock on a file for the object's lifetime, so a second holder of the same
 * folder and name is detected. The lock file itself stays on disk.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <errno.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {
SingleInstance::SingleInstance(const std::string& folder, const std::string& name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name + ".lock";
  path_ = path;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error_ = errno;
    heldElsewhere_ = error_ == EWOULDBLOCK;
    close(fd);
    return;
  }
  fd_ = fd;
}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) close(fd_);  // closing drops the lock
}
}  // namespace platform
