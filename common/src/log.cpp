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
  const size_t n = platform::WriteStampText(cache.Now(), text);
  std::memcpy(out, text + n - kStampChars, kStampChars);
}

class FileLogger {
 public:
  static FileLogger& Instance() {
    static FileLogger logger;
    return logger;
  }
  platform::SharedLogFile file{&GetLogPath, kRotateBytes, kKeptFiles};
  platform::LocalStampCache stamps;  // used only as a line is queued, under the queue's lock

  struct Queued {
    FileLogger* logger;
    char* line;
  };
  static void Stamp(void* queued) {
    auto* q = static_cast<Queued*>(queued);
    WriteStamp(q->logger->stamps, q->line + 1);
  }

 private:
  FileLogger() = default;
  ~FileLogger() {
    g_loggerGone = true;
    file.Shut();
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
  // The whole line "[stamp]: message\n" is laid out before any lock with room left for the
  // stamp, whose digits are written as the line is queued, so lines stay in time order.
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
  FileLogger::Queued queued{&logger, line};
  logger.file.Append(line, len, &FileLogger::Stamp, &queued);
}

namespace vantor_log {
void ResetForTesting() {
  FileLogger::Instance().file.Reset();
  std::lock_guard<std::mutex> pathLock(g_pathMutex);
  g_logPath.clear();
}
}  // namespace vantor_log
