#pragma once
// The engine log qvrtc.log: one compact JSON object per line, opened, appended and closed for
// every line, emptied once it has reached the size cap.
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qvrtc {

class Log {
 public:
  explicit Log(std::string path) : path_(std::move(path)) {}
  virtual ~Log() = default;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class LogMgr {
 public:
  static constexpr uint64_t kSizeCap = 0x200000;
  static constexpr size_t kLineBuffer = 4096;
  static constexpr size_t kHostBuffer = 10240;

  static LogMgr* GetInstance();
  virtual ~LogMgr() = default;

  bool Init(const std::string& path);
  bool writeInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool writeError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool writeV(bool error, const char* format, va_list args);

  // The line that would be written for a message (no newline check, no file access).
  static std::string BuildLine(const std::string& message, bool error, const std::string& time);
  // Tests: forget the file so Init can point at another one.
  void ResetForTesting();

 private:
  bool initialised_ = false;
  bool jsonMode_ = false;
  std::string module_;
  std::string path_;
  std::mutex lock_;
  std::unique_ptr<Log> log_;
  uint64_t sizeCap_ = 0;

  void CheckSizeLocked();
};

// Formats into a buffer of `capacity` bytes: the result holds at most capacity - 1 bytes and a
// cut never splits a UTF-8 character.
std::string FormatCut(size_t capacity, const char* format, va_list args);

}  // namespace qvrtc

#define QVLOG_INFO(...) ::qvrtc::LogMgr::GetInstance()->writeInfo(__VA_ARGS__)
#define QVLOG_ERROR(...) ::qvrtc::LogMgr::GetInstance()->writeError(__VA_ARGS__)
