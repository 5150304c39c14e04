#pragma once
// Polling for tests that have no event to wait on: a bounded wait on a condition, and the
// entry count of a folder such as /proc/self/fd or /proc/self/task for leak checks.
#include <dirent.h>

#include <chrono>
#include <thread>

namespace testsupport {

// Checks `f` every 10 ms until it holds or `bound` has passed; its last result.
template <class F>
bool Eventually(F f, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// Entries of a folder, "." and ".." included; 0 when it cannot be read.
inline int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace testsupport
