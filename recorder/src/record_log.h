// Record.log: the recorder's own text log in <data folder>/log.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace clipwell {

// One log file that rotates after a write that takes it to `limit` bytes, keeping `keep`
// numbered older files (name.1 newest).
class RotatingLog {
 public:
  RotatingLog(std::string path, long limit, int keep);
  ~RotatingLog();
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  void Write(const char* format, va_list args);
  const std::string& path() const { return path_; }

 private:
  void RotateIfFull();

  std::mutex lock_;
  std::string path_;
  long limit_;
  int keep_;
  FILE* file_ = nullptr;
};

// "MM-DD hh:mm:ss.mmm" from one reading of the clock.
std::string LogStamp();

// "<data folder>/log/Record.log", folders created on the way.
std::string RecordLogPath();

// The process-wide Record.log (3 MiB, three older files).
void LogPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace clipwell
