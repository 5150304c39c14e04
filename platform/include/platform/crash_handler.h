#pragma once
// The crash filter: handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an alternate
// stack write one dump of our own format (signal, fault address, registers, backtrace, memory
// map) to "<dumpDir><prefix><YYYYmmddHHMMSS><suffix>", optionally end other processes by name,
// then restore the previous handler and raise the signal again. Everything the handler needs is
// prepared at install; inside it only async-signal-safe calls run.
#include <string>

namespace platform {
struct CrashHandlerOptions {
  std::string dumpDir;  // with a trailing '/'; created at install
  std::string prefix;   // e.g. "T_DMP_"
  std::string suffix;   // e.g. "_2.2.3.dmp"
  // After the dump: end every process with this executable name (exact letter case, a
  // trailing ".exe" dropped) in `endPasses` passes. Empty: end nothing.
  std::string endProcessName;
  int endPasses = 5;
};

// Installs the handlers once per process; a later call (by any of our code) cannot replace the
// first installation and returns false.
bool InstallCrashHandler(const CrashHandlerOptions& options);
bool CrashHandlerInstalled();
// A file the handler removes before it writes the dump (a setting that must not outlive a
// crash); "" for none. Any thread; the handler reads it without locks.
void SetCrashRemovePath(const std::string& path);
// The file name a dump written at `unixSeconds` gets (local time, as the handler formats it).
std::string CrashDumpFileName(const std::string& prefix, long long unixSeconds,
                              const std::string& suffix);
}  // namespace platform
