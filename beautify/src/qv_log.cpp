/*
 * Works out the log's path once, in SetUp, then appends each message by opening, writing and
 * closing the file while one mutex is held. printMessage composes its line in a stack buffer
 * before it takes the lock, and drops the line as long as SetUp has not marked the log opened.
 * Both run the same size check, which truncates a file that has grown past the limit.
 */
#include "qv_log.h"

#include <cstdarg>
#include <cstring>
#include <filesystem>

#include "platform/clock.h"
#include "platform/folders.h"

namespace qvface {
namespace {

constexpr const char* kLogFolder = "log/";
constexpr const char* kLogName = "qv_beautyface.log";

// Gives -1 for a file that is missing or can't be read, which compares below the limit, so such a
// file is not emptied.
long FileSize(const char* path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? -1 : long(size);
}

std::string Dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

bool QV_C_LOG::Open(const char* path, const char* mode) {
  // One object is reused for line after line, so a file still held is closed before its pointer is
  // overwritten.
  Close();
  file_ = std::fopen(path, mode);
  open_ = file_ != nullptr;
  return open_;
}

void QV_C_LOG::Close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  open_ = false;
}

QV_C_LOGMGR* QV_C_LOGMGR::Instance() {
  static QV_C_LOGMGR* instance = new QV_C_LOGMGR;  // never destroyed while loaded
  return instance;
}

void QV_C_LOGMGR::SetUp() {
  std::lock_guard lock(section_);
  const std::string path = platform::DataDirPath() + kLogFolder + kLogName;
  // The path is kept in 257 bytes; a longer one is not opened at all.
  if (path.size() <= 256) {
    if (!log_) log_ = std::make_unique<QV_C_LOG>();
    std::memcpy(path_, path.c_str(), path.size() + 1);
    // Lines were lost silently when the folder was missing: make it.
    platform::MakeDirs(Dirname(path));
    EmptyIfTooLarge();
    opened_ = true;
  }
  std::snprintf(tag_, sizeof tag_, "%s", "face");
}

void QV_C_LOGMGR::EmptyIfTooLarge() {
  // Mode "w" does the truncating. The caller must hold section_ already, because a std::mutex
  // can't be locked twice by one thread, and log_ must exist.
  if (FileSize(path_) > kResetAbove && log_->Open(path_, "w")) log_->Close();
}

bool QV_C_LOGMGR::printMessage(int level, const char* format, ...) {
  char text[kMessageBuffer];
  int head = std::snprintf(text, sizeof text, "[%s] ", tag_);
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length the whole text would need, even when it cut it, so the sum below
  // detects an overlong line. With the tag "face" the head takes 7 bytes, and a body of up to
  // 102391 fits.
  int body = std::vsnprintf(text + head, sizeof text - size_t(head), format, args);
  va_end(args);
  // The composed text with its line feed must fit with room for the NUL; longer is dropped.
  if (body < 0 || size_t(head) + size_t(body) + 1 >= sizeof text) return true;
  text[head + body] = '\n';
  text[head + body + 1] = 0;

  std::lock_guard lock(section_);
  if (!opened_) return true;
  bool ok = log_->Open(path_, "a");
  if (!ok && platform::MakeDirs(Dirname(path_))) ok = log_->Open(path_, "a");
  if (ok) {
    const platform::LocalStamp now = platform::NowLocal();
    // The time stamp goes to the file alone; the console gets the bare text. The text brings its
    // own line feed.
    std::fprintf(log_->file(), "[%4d-%02d-%02d %02d:%02d:%02d.%03d]: %s", now.year, now.month,
                 now.day, now.hour, now.minute, now.second, now.millisecond, text);
    if (level == 1) {
      std::fputs(text, stdout);
      std::fflush(stdout);
    }
    log_->Close();
  }
  EmptyIfTooLarge();
  return true;
}

}  // namespace qvface
