#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace platform {
namespace {
std::string BaseName(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string DropExe(std::string name) {
  if (name.size() > 4) {
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), ::tolower);
    if (tail == ".exe") name.resize(name.size() - 4);
  }
  return name;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The executable's file name: the target of exe when we may read it, else argv[0], else comm
// (which the kernel cuts at 15 characters).
std::string ProcessName(const std::string& dir) {
  char buf[PATH_MAX];
  ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string target(buf, n);
    const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
      target.resize(target.size() - deleted.size());
    return BaseName(target);
  }
  std::ifstream cmd(dir + "/cmdline", std::ios::binary);
  std::string argv0;
  if (cmd && std::getline(cmd, argv0, '\0') && !argv0.empty()) return BaseName(argv0);
  std::ifstream comm(dir + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool IsZombie(const std::string& dir) {
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;  // gone
  auto pos = line.rfind(')');
  return pos == std::string::npos || pos + 2 >= line.size() || line[pos + 2] == 'Z' ||
         line[pos + 2] == 'X';
}
}  // namespace

std::vector<ProcessEntry> ListProcesses(const std::string& root) {
  std::vector<ProcessEntry> out;
  DIR* d = opendir(root.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    std::string dir = root + "/" + e->d_name;
    if (IsZombie(dir)) continue;
    // The kernel gives /proc/<pid> the owner the process runs as.
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) continue;
    std::string name = ProcessName(dir);
    if (!name.empty()) out.push_back({static_cast<pid_t>(pid), name, st.st_uid});
  }
  closedir(d);
  return out;
}

namespace {
std::vector<pid_t> FindByName(const std::string& name, bool ignoreCase, const uid_t* uid) {
  std::vector<pid_t> out;
  std::string want = DropExe(name);
  if (want.empty()) return out;
  for (const auto& p : ListProcesses()) {
    if (uid && p.uid != *uid) continue;
    if (ignoreCase ? EqualNoCase(p.name, want) : p.name == want) out.push_back(p.pid);
  }
  return out;
}
}  // namespace

std::vector<pid_t> FindProcessesByName(const std::string& name, bool ignoreCase) {
  return FindByName(name, ignoreCase, nullptr);
}

std::vector<pid_t> FindProcessesByName(const std::string& name, bool ignoreCase, uid_t uid) {
  return FindByName(name, ignoreCase, &uid);
}

bool TerminateProcess(pid_t pid) { return pid > 0 && kill(pid, SIGKILL) == 0; }

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) close(fd_);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : fd_(other.fd_), pid_(other.pid_) {
  other.fd_ = -1;
  other.pid_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    pid_ = other.pid_;
    other.fd_ = -1;
    other.pid_ = -1;
  }
  return *this;
}

bool ProcessHandle::Terminate() const {
  return fd_ >= 0 && syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0;
}

bool ProcessHandle::WaitForExit(int timeoutMs) const {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

ProcessHandle OpenProcess(pid_t pid) {
  if (pid <= 0) return {};
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return {};
  // pidfds are close-on-exec already.
  return ProcessHandle(fd, pid);
}

ProcessHandle OpenProcessByName(const std::string& name, bool ignoreCase) {
  std::string want = DropExe(name);
  if (want.empty()) return {};
  auto matches = [&](const std::string& n) {
    return ignoreCase ? EqualNoCase(n, want) : n == want;
  };
  for (const auto& p : ListProcesses()) {
    if (!matches(p.name)) continue;
    ProcessHandle h = OpenProcess(p.pid);
    if (!h) continue;
    // The pid may have been reused between the listing and the open: the name is read again
    // now that the handle pins the process. A process that already ended is skipped.
    std::string dir = "/proc/" + std::to_string(p.pid);
    if (h.WaitForExit(0) || IsZombie(dir) || !matches(ProcessName(dir))) continue;
    return h;
  }
  return {};
}

pid_t SpawnProcess(const std::string& path, const std::vector<std::string>& args,
                   const std::string& workDir) {
  std::vector<std::string> all;
  all.push_back(path);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets default signal dispositions and its own process group, so a terminal's
  // signals to us don't reach it and it does not inherit our blocked signals.
  sigset_t none, all_signals;
  sigemptyset(&none);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool ReapChild(pid_t pid) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}
}  // namespace platform
