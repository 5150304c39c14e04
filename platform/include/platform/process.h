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
// The same, among the processes of user `uid` only.
std::vector<pid_t> FindProcessesByName(const std::string& name, bool ignoreCase, uid_t uid);
// Ends the process at once. True when the signal was delivered.
bool TerminateProcess(pid_t pid);
// Starts `path` with `args` (argv[1..]) in `workDir` (current folder when empty); returns the
// pid or -1. The child is reaped by ReapChild or by the caller's own wait.
pid_t SpawnProcess(const std::string& path, const std::vector<std::string>& args,
                   const std::string& workDir = "");
// Non-blocking reap of a child we started; true when it has ended.
bool ReapChild(pid_t pid);
}  // namespace platform
