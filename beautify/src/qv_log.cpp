#include "qv_log.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qvface {
namespace {

constexpr const char* kLogFolder = "TavrixData/log/";
constexpr const char* kLogName = "qv_beautyface.log";

long FileSize(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return -1;
  return long(st.st_size);
}

std::string Dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

bool QV_C_LOG::Open(const char* path, const char* mode) {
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

std::string AppDataBase() {
  for (const char* name : {"APPDATA", "XDG_DATA_HOME"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.local/share";
  return {};
}

bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string parent = Dirname(dir);
  if (!parent.empty() && parent != dir && !MakeDirs(parent)) return false;
  return mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST;
}

QV_C_LOGMGR* QV_C_LOGMGR::Instance() {
  static QV_C_LOGMGR* instance = new QV_C_LOGMGR;  // never destroyed while loaded
  return instance;
}

void QV_C_LOGMGR::SetUp() {
  std::lock_guard lock(section_);
  // The base is read into 256 bytes, as the data folder always was.
  std::string path = AppDataBase().substr(0, 255);
  if (path.size() > 1 && path.back() != '/') path += '/';
  path += kLogFolder;
  path += kLogName;
  if (!path.empty() && path.size() <= 256) {
    if (!log_) log_ = std::make_unique<QV_C_LOG>();
    std::memcpy(path_, path.c_str(), path.size() + 1);
    // Lines were lost silently when the folder was missing: make it.
    MakeDirs(Dirname(path));
    EmptyIfTooLarge();
    opened_ = true;
  }
  std::snprintf(tag_, sizeof tag_, "%s", "face");
}

void QV_C_LOGMGR::EmptyIfTooLarge() {
  if (FileSize(path_) > kResetAbove && log_->Open(path_, "w")) log_->Close();
}

bool QV_C_LOGMGR::printMessage(int level, const char* format, ...) {
  char text[kMessageBuffer];
  int head = std::snprintf(text, sizeof text, "[%s] ", tag_);
  va_list args;
  va_start(args, format);
  int body = std::vsnprintf(text + head, sizeof text - size_t(head), format, args);
  va_end(args);
  // The composed text with its line feed must fit with room for the NUL; longer is dropped.
  if (body < 0 || size_t(head) + size_t(body) + 1 >= sizeof text) return true;
  text[head + body] = '\n';
  text[head + body + 1] = 0;

  std::lock_guard lock(section_);
  if (!opened_) return true;
  bool ok = log_->Open(path_, "a");
  if (!ok && MakeDirs(Dirname(path_))) ok = log_->Open(path_, "a");
  if (ok) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    std::fprintf(log_->file(), "[%4d-%02d-%02d %02d:%02d:%02d.%03d]: %s", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                 int(now.tv_nsec / 1000000), text);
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
