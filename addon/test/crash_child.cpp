// Installs the addon's crash filter and crashes: the crash test runs it as a child process.
#include <sys/mman.h>

#include "services/crash_guard.h"

int main() {
  if (!InstallAddonCrashFilter()) return 2;
  // A real fault that no sanitizer check stops first: a store into a page nobody may touch.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 4;
  *static_cast<volatile int*>(page) = 1;
  return 3;
}
