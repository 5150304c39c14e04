/*
 * Formats printf-style messages and appends them, stamped with local time, to a size-limited file.
 * LogPrint hands its arguments to one shared log, whose Write formats before taking the lock, then
 * holds it through the append and the size check.
 */
#include "record_log.h"

#include <cstdarg>
#include <vector>

#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/rotating_file.h"

namespace clipwell {

RotatingLog::RotatingLog(std::string path, long limit, int keep)
    : path_(std::move(path)), limit_(limit), keep_(keep) {
  file_ = platform::OpenPrivateFile(path_, "a");
}

RotatingLog::~RotatingLog() {
  if (file_) std::fclose(file_);
}

void RotatingLog::Write(const char* format, va_list args) {
  va_list copy;
  // The first pass consumes the copy, so args is still unread for the second.
  va_copy(copy, args);
  char small[1024];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string message;
  if (n < 0) {
    // A formatting error still logs the raw format text.
    message = format;
  } else if (static_cast<size_t>(n) < sizeof small) {
    message.assign(small, n);
  } else {
    // 1023 characters fit the stack buffer with their terminator; 1024 come here.
    std::vector<char> big(n + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    message.assign(big.data(), n);
  }
  const std::string stamp = LogStamp();
  std::lock_guard<std::mutex> hold(lock_);
  // Retries after a failed open; if this fails too, the message is dropped.
  if (!file_) file_ = platform::OpenPrivateFile(path_, "a");
  if (!file_) return;
  std::fprintf(file_, "[%s]: %s\n", stamp.c_str(), message.c_str());
  RotateIfFull();
}

// Called with lock_ held and file_ open.
void RotatingLog::RotateIfFull() {
  std::fflush(file_);
  long size = std::ftell(file_);
  if (size < limit_) return;
  std::fclose(file_);
  // Stays null if the reopen fails, so the closed handle is never reused.
  file_ = nullptr;
  platform::RotateFiles(path_, keep_);
  file_ = platform::OpenPrivateFile(path_, "a");
}

std::string LogStamp() {
  const platform::LocalStamp now = platform::NowLocal();
  char text[64];
  std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d.%03d", now.month, now.day, now.hour,
                now.minute, now.second, now.millisecond);
  return text;
}

std::string RecordLogPath() { return platform::MakeDataDir("log") + "Record.log"; }

void LogPrint(const char* format, ...) {
  // Never destroyed: threads and static destructors may log until the process ends.
  static RotatingLog* log = new RotatingLog(RecordLogPath(), 3L * 1024 * 1024, 3);
  va_list args;
  va_start(args, format);
  log->Write(format, args);
  va_end(args);
}

}  // namespace clipwell
