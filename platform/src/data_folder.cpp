// The user's data folders and folder creation: kept apart from the rest of the platform so the
// shipped plug-ins can use them without the settings and JSON they do not need.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/folders.h"

namespace platform {
namespace {
// Folders this code creates hold one user's logs, dumps and settings: owner only. Folders that
// already exist keep their mode.
constexpr mode_t kFolderMode = 0700;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
std::string StripSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}
}  // namespace

std::string AppDataDir() {
  if (auto v = Env("APPDATA"); !v.empty()) return StripSlash(v);
  if (auto v = Env("XDG_DATA_HOME"); !v.empty()) return StripSlash(v);
  if (auto v = Env("HOME"); !v.empty()) return StripSlash(v) + "/.local/share";
  return {};
}

std::string LocalAppDataDir() {
  if (auto v = Env("LOCALAPPDATA"); !v.empty()) return StripSlash(v);
  if (auto v = Env("XDG_CACHE_HOME"); !v.empty()) return StripSlash(v);
  if (auto v = Env("HOME"); !v.empty()) return StripSlash(v) + "/.cache";
  return {};
}

std::string DataDirPath() {
  std::string base = AppDataDir();
  if (!base.empty() && base.back() != '/') base += '/';
  return base + "TavrixData/";
}

std::string MakeDataDir(const std::string& sub) {
  std::string dir = DataDirPath();
  if (!sub.empty()) dir += StripSlash(sub) + "/";
  MakeDirs(dir);
  return dir;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool MakeDir(const std::string& path) {
  if (path.empty()) return false;
  if (mkdir(path.c_str(), kFolderMode) == 0) return true;
  return errno == EEXIST && IsDir(path);
}

bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  std::string p = StripSlash(path);
  if (IsDir(p)) return true;
  for (size_t pos = 1; pos < p.size(); ++pos) {
    if (p[pos] == '/') {
      std::string part = p.substr(0, pos);
      if (!IsDir(part)) mkdir(part.c_str(), kFolderMode);
    }
  }
  return MakeDir(p);
}
}  // namespace platform
