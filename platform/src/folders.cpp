#include "platform/folders.h"

#include "platform/text.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
std::string StripSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}
std::string FolderOf(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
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

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, n);
}

std::string ExecutableDir() { return FolderOf(ExecutablePath()); }

std::string ProgramDir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ProgramDir), &info) && info.dli_fname && info.dli_fname[0]) {
    char real[PATH_MAX];
    if (realpath(info.dli_fname, real)) return FolderOf(real);
  }
  return ExecutableDir();
}

std::string PathToAnsi(const std::string& path) { return Utf8ToAnsi(path); }
std::string AnsiToPath(const std::string& text) { return AnsiToUtf8(text); }
std::wstring PathToWide(const std::string& path) { return Utf8ToWide(path); }
std::string WideToPath(const std::wstring& text) { return WideToUtf8(text); }

bool IsDir(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool MakeDir(const std::string& path) {
  if (path.empty()) return false;
  if (mkdir(path.c_str(), 0755) == 0) return true;
  return errno == EEXIST && IsDir(path);
}

bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  std::string p = StripSlash(path);
  if (IsDir(p)) return true;
  for (size_t pos = 1; pos < p.size(); ++pos) {
    if (p[pos] == '/') {
      std::string part = p.substr(0, pos);
      if (!IsDir(part)) mkdir(part.c_str(), 0755);
    }
  }
  return MakeDir(p);
}
}  // namespace platform
