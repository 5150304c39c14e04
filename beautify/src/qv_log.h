// The library's own log, qv_beautyface.log in the data folder's log folder. Each line is also
// printed to the standard output; the file is opened per line and starts afresh past 5 MiB.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace qvface {

// Holds the file while one line is written.
class QV_C_LOG {
 public:
  QV_C_LOG() = default;
  QV_C_LOG(const QV_C_LOG&) = delete;
  QV_C_LOG& operator=(const QV_C_LOG&) = delete;
  ~QV_C_LOG() { Close(); }

  bool Open(const char* path, const char* mode);
  void Close();
  FILE* file() const { return file_; }

 private:
  bool open_ = false;
  FILE* file_ = nullptr;
};

class QV_C_LOGMGR {
 public:
  static constexpr long kResetAbove = 5 * 1024 * 1024 - 1;  // a file larger than this is emptied
  static constexpr size_t kMessageBuffer = 102400;

  // The one logger of the library: made on first use and kept while the library is loaded.
  static QV_C_LOGMGR* Instance();

  QV_C_LOGMGR() = default;
  QV_C_LOGMGR(const QV_C_LOGMGR&) = delete;
  QV_C_LOGMGR& operator=(const QV_C_LOGMGR&) = delete;

  // Works out the path from the data folder, creates the log folder, empties an oversized file
  // and sets the tag "face".
  void SetUp();
  bool opened() const { return opened_; }
  const char* path() const { return path_; }

  // Writes one line; level 1 also prints it. Always true.
  bool printMessage(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  void EmptyIfTooLarge();

  char tag_[128] = {};
  bool opened_ = false;
  char path_[257] = {};
  std::unique_ptr<QV_C_LOG> log_;
  std::mutex section_;
};

}  // namespace qvface

#define QV_LOG(...) ::qvface::QV_C_LOGMGR::Instance()->printMessage(1, __VA_ARGS__)
