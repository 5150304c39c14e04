#pragma once
// Processes by executable name, ending and starting them (/proc, kill, posix_spawn).
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {
struct ProcessEntry {
  pid_t pid;
  std::string name;  // executable's file name
  uid_t uid;         // the user the process runs as
};

// Running processes (zombies skipped) in /proc order. `root` is "/proc" except in tests.
std::vector<ProcessEntry> ListProcesses(const std::string& root = "/proc");
// Processes whose executable name equals `name`; a trailing ".exe" of `name` is dropped,
// since executables here carry no suffix.
std::vector<pid_t> FindProcessesByName(const std::string& name, bool ignoreCase);

// Whether `pid` is one of this process's own kind, the only ones a search by name may act on:
// the same real user, the same login session and the same pid namespace. False when any of
// these cannot be read.
bool InOwnScope(pid_t pid);
// FindProcessesByName among the processes in this process's own scope.
std::vector<pid_t> FindScopedProcessesByName(const std::string& name, bool ignoreCase);
// Ends the process at once. True when the signal was delivered.
bool TerminateProcess(pid_t pid);

// A process held from look-up to use (a pidfd): it can neither end up naming another process
// that later got the same pid nor be signalled after it is gone. Move-only; closes on
// destruction. An empty handle is false.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(int pidfd, pid_t pid) : fd_(pidfd), pid_(pid) {}
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  explicit operator bool() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }
  int fd() const { return fd_; }
  // Ends the process at once; true when the signal reached it (false once it has ended).
  bool Terminate() const;
  // Waits up to `timeoutMs` (0: just looks) for the process to end; true when it has.
  bool WaitForExit(int timeoutMs) const;

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
};

// Opens the process `pid`; empty when it does not exist (or the kernel has no pidfds).
ProcessHandle OpenProcess(pid_t pid);
// The first process (in /proc order) of this process's own scope whose executable name matches,
// as FindProcessesByName matches, opened and checked again after opening, so the handle is that
// process.
ProcessHandle OpenScopedProcessByName(const std::string& name, bool ignoreCase);
// The process at the other end of the loopback TCP connection `fd`: the one holding the peer's
// socket (found by the kernel's socket table and the processes' open descriptors), when it is
// named `name` and in this process's own scope. Empty otherwise, as while the peer's socket
// waits unaccepted in a listener's queue.
ProcessHandle OpenLoopbackPeerByName(int fd, const std::string& name, bool ignoreCase);
// Starts `path` with `args` (argv[1..]) in `workDir` (current folder when empty); returns the
// pid or -1. The child is reaped by ReapChild or by the caller's own wait.
pid_t SpawnProcess(const std::string& path, const std::vector<std::string>& args,
                   const std::string& workDir = "");
// Non-blocking reap of a child we started; true when it has ended.
bool ReapChild(pid_t pid);
}  // namespace platform
