#include "record_log.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/rotating_file.h"

namespace clipwell {

RotatingLog::RotatingLog(std::string path, long limit, int keep)
    : path_(std::move(path)), limit_(limit), keep_(keep) {
  file_ = std::fopen(path_.c_str(), "a");
}

RotatingLog::~RotatingLog() {
  if (file_) std::fclose(file_);
}

void RotatingLog::Write(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[1024];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string message;
  if (n < 0) {
    message = format;
  } else if (static_cast<size_t>(n) < sizeof small) {
    message.assign(small, n);
  } else {
    std::vector<char> big(n + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    message.assign(big.data(), n);
  }
  const std::string stamp = LogStamp();
  std::lock_guard<std::mutex> hold(lock_);
  if (!file_) file_ = std::fopen(path_.c_str(), "a");
  if (!file_) return;
  std::fprintf(file_, "[%s]: %s\n", stamp.c_str(), message.c_str());
  RotateIfFull();
}

void RotatingLog::RotateIfFull() {
  std::fflush(file_);
  long size = std::ftell(file_);
  if (size < limit_) return;
  std::fclose(file_);
  file_ = nullptr;
  platform::RotateFiles(path_, keep_);
  file_ = std::fopen(path_.c_str(), "a");
}

std::string LogStamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d.%03d", local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
  return text;
}

std::string RecordLogPath() {
  std::string base;
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) {
    base = appdata;
  } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  }
  if (base.size() > 1 && base.back() != '/') base += '/';
  base += "TavrixData/log";
  // A fresh account may lack the data home itself, so every missing level is made.
  for (size_t slash = base.find('/', 1); ; slash = base.find('/', slash + 1)) {
    ::mkdir(base.substr(0, slash).c_str(), 0700);
    if (slash == std::string::npos) break;
  }
  return base + "/Record.log";
}

void LogPrint(const char* format, ...) {
  // Never destroyed: threads and static destructors may log until the process ends.
  static RotatingLog* log = new RotatingLog(RecordLogPath(), 3L * 1024 * 1024, 3);
  va_list args;
  va_start(args, format);
  log->Write(format, args);
  va_end(args);
}

}  // namespace clipwell
