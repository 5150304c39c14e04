#pragma once
// One instance per user: an advisory lock on "<name>.lock" in the given folder, held for the
// life of the object (or of the process).
#include <string>

namespace platform {
class SingleInstance {
 public:
  SingleInstance(const std::string& folder, const std::string& name);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // True when this object holds the lock.
  bool Acquired() const { return fd_ >= 0; }
  // True when another holder has the lock. Not acquired and not held elsewhere: the lock file
  // could not be made or opened (Error() tells why), which says nothing of another instance.
  bool HeldElsewhere() const { return heldElsewhere_; }
  int Error() const { return error_; }
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  bool heldElsewhere_ = false;
  int error_ = 0;
  std::string path_;
};
}  // namespace platform
