// Installs the addon's crash filter and crashes: the crash test runs it as a child process.
#include <signal.h>
#include <sys/mman.h>

#include "services/crash_guard.h"

int main() {
  // The filter offers a fault to the handler that was there first; a sanitizer's would end the
  // process with its own report. The default action is the one the filter should meet here.
  signal(SIGSEGV, SIG_DFL);
  if (!InstallAddonCrashFilter()) return 2;
  // A real fault that no sanitizer check stops first: a store into a page nobody may touch.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 4;
  *static_cast<volatile int*>(page) = 1;
  return 3;
}
