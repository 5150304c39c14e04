#pragma once
// A helper process for tests: its standard input and output on pipes, every output line kept
// by a reader thread, bounded waits for lines and for its end.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace testsupport {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  // args[0] is looked up in PATH. False when the program could not be started.
  bool Start(const std::vector<std::string>& args);

  // The next line not yet read this way ("" at the end of output or after the time).
  std::string ReadLine(int timeoutMs = 10000);
  // Waits until a line from index `from` on satisfies pred; the line goes to *out.
  bool WaitLine(const std::function<bool(const std::string&)>& pred, std::string* out = nullptr,
                int timeoutMs = 10000, size_t from = 0);
  std::vector<std::string> Lines();

  // Writes to the child's standard input.
  bool Send(const std::string& text);
  // Waits for the child's end; its exit status, or -1 (also when it was killed).
  int Wait();
  // Closes the child's input, gives it `graceMs` to end, then kills it; joins the reader.
  // The child's exit status when it ended by itself within the grace, else -1.
  int Stop(int graceMs = 0);
  pid_t pid() const { return pid_; }

 private:
  void ReadOutput();

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  size_t next_ = 0;
};

// A copy of /bin/sleep under another name in `dir`, so a process look-up sees that name.
std::string CopySleepAs(const TempDir& dir, const std::string& name);

// Starts `path` with `args` in a login session of its own (setsid), as a program started from
// another terminal or desktop session runs; the pid, or -1. The caller reaps it.
pid_t SpawnInNewSession(const std::string& path, const std::vector<std::string>& args);

// Starts `path` with `args` in a pid namespace of its own through `unshare --pid --fork
// --kill-child`: the pid of unshare, which ends the program when it is ended itself; -1 when
// this machine cannot make a pid namespace (unshare needs root).
pid_t SpawnInPidNamespace(const std::string& path, const std::vector<std::string>& args);

// Starts `path` with `args` as the user nobody (65534) through setpriv: the program's pid; -1
// when this process cannot switch users (it needs root). The program must be readable and
// runnable by that user.
pid_t SpawnAsNobody(const std::string& path, const std::vector<std::string>& args);

}  // namespace testsupport
