/*
 * Runs a test's child program with its input and output on pipes, and spawns programs that need a
 * session, namespace or user of their own. Start launches the child and a reader thread, which
 * cuts the output into lines_; ReadLine, WaitLine and Lines look at that list under mutex_, and
 * cv_ wakes those waiting. Stop goes last, as it also joins the thread and closes the output.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/process.h"

extern char** environ;

namespace testsupport {

// A positive pid_ is a child not yet reaped, so one object runs one child at a time. Another run
// needs Stop first, even after Wait, since reader_ must not be joinable when a new thread is
// assigned to it.
bool ChildProcess::Start(const std::vector<std::string>& args) {
  if (args.empty() || pid_ > 0) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    ended_ = false;
    next_ = 0;
  }
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other children, where a stray copy would hold back the
  // end of file; the dup2 copies at 0 and 1 lose the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    pid_ = -1;
    close(in[1]);
    close(out[0]);
    return false;
  }
  stdin_ = in[1];
  stdout_ = out[0];
  reader_ = std::thread([this] { ReadOutput(); });
  return true;
}

// A read can stop in the middle of a line, so the rest waits in buffer: "ab\ncd" and then "e\n"
// give the lines "ab" and "cde".
void ChildProcess::ReadOutput() {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(stdout_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(buffer.substr(0, nl));
      buffer.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!buffer.empty()) lines_.push_back(buffer);
  ended_ = true;
  cv_.notify_all();
}

// An empty result stands for a timeout, the end of the output and an empty line alike.
std::string ChildProcess::ReadLine(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
               [this] { return next_ < lines_.size() || ended_; });
  if (next_ >= lines_.size()) return "";
  return lines_[next_++];
}

// i outlives each wake-up, so a line is tested only once; pred runs with mutex_ held and must not
// call back into this object. next_ stays put, so ReadLine can still return a line matched here.
bool ChildProcess::WaitLine(const std::function<bool(const std::string&)>& pred, std::string* out,
                            int timeoutMs, size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  size_t i = from;
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (; i < lines_.size(); ++i) {
      if (pred(lines_[i])) {
        if (out) *out = lines_[i];
        return true;
      }
    }
    return ended_;
  }) && i < lines_.size();
}

std::vector<std::string> ChildProcess::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool ChildProcess::Send(const std::string& text) {
  if (stdin_ < 0) return false;
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = write(stdin_, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Waits without a limit and leaves stdin_ open, so a child that runs until its input closes needs
// Stop instead. Death by a signal gives -1.
int ChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ChildProcess::Stop(int graceMs) {
  int result = -1;
  if (stdin_ >= 0) {
    close(stdin_);  // devcloud's servers end when their input closes
    stdin_ = -1;
  }
  if (pid_ > 0) {
    bool ended = false;
    if (graceMs > 0) {
      // A pidfd turns readable when the process ends, which gives a bounded wait that does not
      // reap. Without one, ended stays false and the child is killed at once.
      int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        ended = poll(&p, 1, graceMs) == 1;
        close(fd);
      }
    }
    if (!ended) kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (ended && WIFEXITED(status)) result = WEXITSTATUS(status);
    pid_ = -1;
  }
  // The reader uses stdout_ until the end of file, so it is joined before the descriptor is
  // closed.
  if (reader_.joinable()) reader_.join();
  if (stdout_ >= 0) {
    close(stdout_);
    stdout_ = -1;
  }
  return result;
}

pid_t SpawnInNewSession(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return -1;
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

namespace {
bool CommandWorks(const char* command) { return std::system(command) == 0; }
}  // namespace

// The probe runs once per test program, as its result is static. --fork makes path a child of
// unshare, and --kill-child takes it down when unshare dies.
pid_t SpawnInPidNamespace(const std::string& path, const std::vector<std::string>& args) {
  static const bool works = CommandWorks("unshare --pid --fork --kill-child true >/dev/null 2>&1");
  if (!works) return -1;
  std::vector<std::string> all = {"--pid", "--fork", "--kill-child", path};
  all.insert(all.end(), args.begin(), args.end());
  return platform::SpawnProcess("/usr/bin/unshare", all);
}

pid_t SpawnAsNobody(const std::string& path, const std::vector<std::string>& args) {
  static const bool works = ::geteuid() == 0 && CommandWorks("command -v setpriv >/dev/null 2>&1");
  if (!works) return -1;
  std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", path};
  all.insert(all.end(), args.begin(), args.end());
  return platform::SpawnProcess("/usr/bin/setpriv", all);
}

std::string CopySleepAs(const TempDir& dir, const std::string& name) {
  std::string path = dir / name;
  std::filesystem::copy_file("/bin/sleep", path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

}  // namespace testsupport
