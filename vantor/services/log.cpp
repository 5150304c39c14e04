/*
 * Appends timestamped lines to one log file and shifts it into numbered backups once it grows
 * large. LogPrint holds the logger's mutex from opening through rotation, so lines from several
 * threads do not mix and none is written during a rename. The path has its own mutex, taken inside
 * the logger's when both are needed; the reverse order could deadlock.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "common.h"
#include "platform/clock.h"
#include "platform/folders.h"

namespace {
constexpr long kRotateBytes = 2 * 1024 * 1024;
constexpr int kKeptFiles = 2;

std::mutex g_pathMutex;
std::string g_logPath;

class FileLogger {
 public:
  static FileLogger& Instance() {
    static FileLogger logger;
    return logger;
  }
  std::mutex mutex;
  FILE* file = nullptr;

  void OpenLocked() {
    if (!file) file = std::fopen(GetLogPath().c_str(), "a");
  }
  // Runs after a line is written, so the line that reaches 2097152 bytes stays in the old file.
  // Then .2 is deleted, .1 becomes .2 and the current file becomes .1; going from the oldest keeps
  // each backup from being overwritten too early.
  void RotateLocked() {
    if (!file) return;
    std::fflush(file);
    if (std::ftell(file) < kRotateBytes) return;
    std::fclose(file);
    file = nullptr;
    std::string path = GetLogPath();
    std::remove((path + "." + IntToString(kKeptFiles)).c_str());
    for (int i = kKeptFiles - 1; i >= 1; --i) {
      std::string from = path + "." + IntToString(i);
      if (platform::FileExists(from)) std::rename(from.c_str(), (path + "." + IntToString(i + 1)).c_str());
    }
    std::rename(path.c_str(), (path + ".1").c_str());
    OpenLocked();
  }

 private:
  FileLogger() { OpenLocked(); }
  ~FileLogger() {
    if (file) std::fclose(file);
  }
};
}  // namespace

std::string GetLogTime() {
  platform::LocalStamp s = platform::NowLocal();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d:%02d.%03d", s.month, s.day, s.hour, s.minute,
                s.second, s.millisecond);
  return buf;
}

std::string GetLogPath() {
  std::lock_guard<std::mutex> lock(g_pathMutex);
  if (g_logPath.empty()) {
    std::string dir = GetDataDir() + "log";
    if (!platform::IsDir(dir)) platform::MakeDir(dir);
    g_logPath = dir + "/QvDevice.log";
  }
  return g_logPath;
}

void LogPrint(const char* format, ...) {
  FileLogger& logger = FileLogger::Instance();
  std::lock_guard<std::mutex> lock(logger.mutex);
  logger.OpenLocked();
  // A file that cannot be opened costs this message only; the next call tries again.
  if (!logger.file) return;
  std::fprintf(logger.file, "[%s]: ", GetLogTime().c_str());
  va_list args;
  va_start(args, format);
  std::vfprintf(logger.file, format, args);
  va_end(args);
  std::fputc('\n', logger.file);
  logger.RotateLocked();
}

namespace vantor_log {
void ResetForTesting() {
  FileLogger& logger = FileLogger::Instance();
  std::lock_guard<std::mutex> lock(logger.mutex);
  if (logger.file) std::fclose(logger.file);
  // With handle and path both cleared, the next LogPrint works out the path afresh.
  logger.file = nullptr;
  std::lock_guard<std::mutex> pathLock(g_pathMutex);
  g_logPath.clear();
}
}  // namespace vantor_log
