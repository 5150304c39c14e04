#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <atomic>
#include <mutex>

#include "common/common.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/rotating_file.h"

namespace {
constexpr long kRotateBytes = 2 * 1024 * 1024;
constexpr int kKeptFiles = 2;
constexpr size_t kLineBytes = 4096;

std::mutex g_pathMutex;
std::string g_logPath;
// Set when the logger has been destroyed at exit; a line logged later (from another static's
// destructor) is dropped. An atomic flag has no destructor of its own, so it outlives them all.
std::atomic<bool> g_loggerGone{false};

// "MM-DD hh:mm:ss.mmm" (kStampChars characters, no terminator) of the current time.
constexpr size_t kStampChars = 18;
void WriteStamp(platform::LocalStampCache& cache, char* out) {
  char text[platform::kMaxStampText];
  const size_t n = cache.NowText(text);
  std::memcpy(out, text + n - kStampChars, kStampChars);
}

class FileLogger {
 public:
  static FileLogger& Instance() {
    static FileLogger logger;
    return logger;
  }
  std::mutex mutex;
  FILE* file = nullptr;
  long size = 0;  // bytes in the file, kept so the size check needs no system call
  platform::LocalStampCache stamps;

  void OpenLocked() {
    if (file) return;
    file = platform::OpenPrivateFile(GetLogPath(), "a");
    if (file && std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  }
  void WriteLocked(const char* data, size_t len) {
    platform::AppendFlushed(file, data, len);
    size += static_cast<long>(len);
    if (size >= kRotateBytes) RotateLocked();
  }
  void RotateLocked() {
    std::fclose(file);
    file = nullptr;
    platform::RotateFiles(GetLogPath(), kKeptFiles);
    OpenLocked();
  }

 private:
  FileLogger() = default;
  ~FileLogger() {
    std::lock_guard<std::mutex> lock(mutex);
    g_loggerGone = true;
    if (file) std::fclose(file);
    file = nullptr;
  }
};
}  // namespace

std::string GetLogTime() {
  platform::LocalStampCache cache;
  char buf[kStampChars];
  WriteStamp(cache, buf);
  return std::string(buf, kStampChars);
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
  if (g_loggerGone) return;
  // The whole line "[stamp]: message\n" is laid out before the lock with room left for the
  // stamp; its digits are written under the lock, so lines stay in time order while the lock
  // covers little more than the file write.
  constexpr size_t kPrefix = 1 + kStampChars + 3;  // "[" stamp "]: "
  char buffer[kPrefix + kLineBytes + 1];
  std::string longer;  // for the rare message that does not fit the buffer
  char* line = buffer;
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  int n = std::vsnprintf(buffer + kPrefix, kLineBytes, format, args);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) >= kLineBytes) {
    longer.resize(kPrefix + static_cast<size_t>(n) + 2);
    std::vsnprintf(longer.data() + kPrefix, static_cast<size_t>(n) + 1, format, again);
    line = longer.data();
  }
  va_end(again);
  va_end(args);
  line[0] = '[';
  std::memcpy(line + 1 + kStampChars, "]: ", 3);
  const size_t len = kPrefix + static_cast<size_t>(n) + 1;
  line[len - 1] = '\n';

  if (g_loggerGone) return;
  FileLogger& logger = FileLogger::Instance();
  std::lock_guard<std::mutex> lock(logger.mutex);
  if (g_loggerGone) return;
  logger.OpenLocked();
  if (!logger.file) return;
  WriteStamp(logger.stamps, line + 1);
  logger.WriteLocked(line, len);
}

namespace vantor_log {
void ResetForTesting() {
  FileLogger& logger = FileLogger::Instance();
  std::lock_guard<std::mutex> lock(logger.mutex);
  if (logger.file) std::fclose(logger.file);
  logger.file = nullptr;
  logger.size = 0;
  std::lock_guard<std::mutex> pathLock(g_pathMutex);
  g_logPath.clear();
}
}  // namespace vantor_log
