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
  // True when this object holds the lock; false when another holder has it.
  bool Acquired() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
}  // namespace platform
