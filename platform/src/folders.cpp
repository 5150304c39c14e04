/*
 * Locates the folders of the executable and of the module holding this code, looks up loaded
 * symbols, and hands path conversions to the text helpers.
 */
#include "platform/folders.h"

#include "platform/text.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {
namespace {
std::string FolderOf(const std::string& path) {
  auto pos = path.rfind('/');
  // Keeps the final slash: "/opt/a/b" gives "/opt/a/".
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}
}  // namespace

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminator, so the length must come from n.
  return std::string(buf, n);
}

std::string ExecutableDir() { return FolderOf(ExecutablePath()); }

std::string ProgramDir() {
  Dl_info info{};
  // dladdr names the module containing this function, which may be a shared library rather than
  // the executable; if that fails, the executable's folder is used.
  if (dladdr(reinterpret_cast<void*>(&ProgramDir), &info) && info.dli_fname && info.dli_fname[0]) {
    char real[PATH_MAX];
    if (realpath(info.dli_fname, real)) return FolderOf(real);
  }
  return ExecutableDir();
}

const void* FindLoadedSymbol(const char* name) { return dlsym(RTLD_DEFAULT, name); }

std::string PathToAnsi(const std::string& path) { return Utf8ToAnsi(path); }
std::string AnsiToPath(const std::string& text) { return AnsiToUtf8(text); }
std::wstring PathToWide(const std::string& path) { return Utf8ToWide(path); }
std::string WideToPath(const std::wstring& text) { return WideToUtf8(text); }

}  // namespace platform
