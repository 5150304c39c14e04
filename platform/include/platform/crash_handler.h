#pragma once
// The crash filter: handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an alternate
// stack. The handler that was installed before ours gets each signal first: a fault it takes
// care of (it resumes the thread elsewhere, or mends the fault so the access succeeds when it
// runs again) is no crash and leaves nothing behind. Anything else is a crash: one dump of our
// own format (signal, fault address, registers, backtrace, memory map) written to
// "<dumpDir><prefix><YYYYmmddHHMMSS><suffix>", the client's own processes ended by name if
// asked, then the process ends by the signal's default action. Everything the handler needs is
// prepared at install; inside it only async-signal-safe calls run.
#include <string>

namespace platform {
struct CrashHandlerOptions {
  std::string dumpDir;  // with a trailing '/'; created at install
  std::string prefix;   // e.g. "T_DMP_"
  std::string suffix;   // e.g. "_2.2.3.dmp"
  // After the dump: end every process with this executable name (exact letter case, a
  // trailing ".exe" dropped) that runs as the same user in the same login session and pid
  // namespace as the crashing process, in `endPasses` passes. Same-named programs of other
  // users, sessions or containers are never touched. Empty: end nothing.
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
