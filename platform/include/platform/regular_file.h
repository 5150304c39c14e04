#pragma once
// Reading a whole file that must be a regular file of its folder: a link there is never followed
// and a pipe or device never blocks the reader.
#include <string>
#include <vector>

namespace platform {
enum class RegularFileRead {
  kRead,
  kMissing,     // no such file
  kUnusable,    // cannot be opened, not a regular file, or empty; `error` says why
  kNoMemory,    // too large to hold
  kReadFailed,  // fewer bytes than its size
};
// The whole of `path` into `data`. `error` is the system's error number for kUnusable.
RegularFileRead ReadRegularFile(const std::string& path, std::vector<unsigned char>& data,
                                int& error);
}  // namespace platform
