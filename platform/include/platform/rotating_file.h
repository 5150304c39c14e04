#pragma once
// The rotation of the log files: "<path>" becomes "<path>.1", each older "<path>.i" moves up to
// "<path>.i+1" and "<path>.<keep>" is dropped. The caller closes the file first and opens a
// fresh one after; each log keeps its own limit and line form.
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
void RotateFiles(const std::string& path, int keep);
// One log line onto a file opened for appending, flushed at once: the bytes go to the file in
// one system call (more only if the system takes part of them), past the stream's buffer, which
// the logs leave empty. False when the file refused them.
bool AppendFlushed(FILE* file, const char* data, size_t size);
// All of `size` bytes onto a descriptor, resumed after interruptions and partial writes.
bool WriteAll(int fd, const char* data, size_t size);

// A log file that many threads append lines to. Each line goes in whole, is in the file (past
// any stream buffer) before its call returns, and the file is rotated right after the line that
// brings it to `rotateBytes`. The file is opened by the first line, at the path given then.
// Lines queue in the order they come; whoever holds the file next writes all that queued in one
// system call, so threads contending for the file share system calls instead of each waiting
// for one of its own; a thread whose line was written that way only looks and leaves.
class SharedLogFile {
 public:
  using PathFn = std::function<std::string()>;
  SharedLogFile(PathFn path, long rotateBytes, int keep);
  ~SharedLogFile();
  SharedLogFile(const SharedLogFile&) = delete;
  SharedLogFile& operator=(const SharedLogFile&) = delete;

  // `prepare`, when given, runs under the queue's lock just before the line is queued: what it
  // writes into the line there (a time stamp) follows the order of the file. The line's bytes
  // must stay put until the call returns.
  void Append(const char* line, size_t len, void (*prepare)(void* context) = nullptr,
              void* context = nullptr);
  // Closes the file and forgets its path; the next line opens it anew.
  void Reset();
  // The end: the file is closed and lines appended from now on are dropped.
  void Shut();

 private:
  struct Entry {
    const char* data;
    size_t len;
    bool done;  // guarded by fileMutex_
  };
  void WriteGroup();  // under fileMutex_
  void Open();
  void CloseFile();

  const PathFn pathFn_;
  const long rotateBytes_;
  const int keep_;
  std::mutex queueMutex_;      // taken inside fileMutex_, never the other way
  std::vector<Entry*> queue_;  // guarded by queueMutex_
  bool shut_ = false;          // guarded by queueMutex_
  std::mutex fileMutex_;
  // Guarded by fileMutex_.
  std::vector<Entry*> group_;
  std::string joined_;
  FILE* file_ = nullptr;
  long size_ = 0;  // bytes in the file, kept so the size check needs no system call
  std::string path_;
};
}  // namespace platform
