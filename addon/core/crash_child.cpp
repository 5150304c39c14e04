// Installs the addon's crash filter and crashes: the crash test runs it as a child process.
#include <cstdio>

#include "addon/core/crash_guard.h"

int main() {
  if (!InstallAddonCrashFilter()) return 2;
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 3;
}
