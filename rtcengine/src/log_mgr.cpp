/*
 * Writes log messages as JSON lines to one file that is emptied once it reaches a size cap. A
 * message is formatted and cut to a buffer size, wrapped with its type and time, then appended
 * under a lock. Init must have succeeded first; until then writes return false.
 */
#include "log_mgr.h"

#include <json/json.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/json.h"
#include "platform/rotating_file.h"
#include "sys_helpers.h"

namespace qvrtc {

LogMgr* LogMgr::GetInstance() {
  // Never destroyed while the library is loaded: threads may log until the process ends.
  static LogMgr* instance = new LogMgr();
  return instance;
}

std::string FormatCut(size_t capacity, const char* format, va_list args) {
  va_list copy;
  // vsnprintf uses up its argument list, so the measuring pass and the writing pass each need
  // their own copy.
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0 || capacity == 0) return std::string();
  std::string text(static_cast<size_t>(n) + 1, '\0');
  va_copy(copy, args);
  vsnprintf(text.data(), text.size(), format, copy);
  va_end(copy);
  text.resize(static_cast<size_t>(n));
  // One byte of the capacity is kept for a terminator, so capacity 8 allows 7 bytes. Six ASCII
  // letters followed by a two-byte character are 8 bytes: the cut would fall inside that
  // character, so 6 remain.
  if (text.size() > capacity - 1) {
    size_t len = capacity - 1;
    // A cut inside a UTF-8 character drops that whole character.
    size_t back = len;
    while (back > 0 && len - back < 3 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80)
      --back;
    if (back < len && (static_cast<unsigned char>(text[back]) & 0xC0) == 0xC0) len = back;
    text.resize(len);
  }
  return text;
}

std::string LogMgr::BuildLine(const std::string& message, bool error, const std::string& time) {
  Json::Value v(Json::objectValue);
  v["info"] = message;
  v["logType"] = error ? "error" : "info";
  v["module"] = "qvrtc";
  v["time"] = time;
  return platform::ToCompactJson(v);
}

// The caller must hold lock_. A file whose size can't be read, such as a missing one, counts as 0
// and is left alone; a cap of 0 turns the check off.
void LogMgr::CheckSizeLocked() {
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(path_, ec);
  if (ec) size = 0;
  if (sizeCap_ != 0 && size >= sizeCap_) {
    if (FILE* f = std::fopen(path_.c_str(), "w")) std::fclose(f);
  }
}

bool LogMgr::Init(const std::string& path) {
  if (path.empty()) return false;
  std::lock_guard<std::mutex> g(lock_);
  // The first path wins: a later Init with another path returns true but keeps the first file
  // until ResetForTesting.
  if (!initialised_) {
    log_ = std::make_unique<Log>(path);
    path_ = path;
    sizeCap_ = kSizeCap;
    CheckSizeLocked();
    initialised_ = true;
  }
  module_ = "qvrtc";
  jsonMode_ = true;
  sizeCap_ = kSizeCap;
  return true;
}

void LogMgr::ResetForTesting() {
  std::lock_guard<std::mutex> g(lock_);
  initialised_ = false;
  log_.reset();
  path_.clear();
}

bool LogMgr::writeV(bool error, const char* format, va_list args) {
  std::string message = FormatCut(kLineBuffer, format, args);
  std::string line = BuildLine(message, error, getLocalTimeText());
  std::lock_guard<std::mutex> g(lock_);
  if (!initialised_) return false;
  // Checked before the append, so the last line may take the file past the cap; the next write
  // then empties it.
  CheckSizeLocked();
  FILE* f = platform::OpenPrivateFile(path_, "a");
  if (!f) return false;
  if (!line.empty()) std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
  return true;
}

bool LogMgr::writeInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = writeV(false, format, args);
  va_end(args);
  return ok;
}

bool LogMgr::writeError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = writeV(true, format, args);
  va_end(args);
  return ok;
}

}  // namespace qvrtc
