/*
 * Finds, checks, ends and starts processes through /proc and pidfds. Lookups by name filter
 * ListProcesses; the scoped ones also demand our real uid, session and pid namespace. Functions
 * returning a ProcessHandle first match by pid, then open a pidfd and repeat the checks, since a
 * listed pid can pass to another process before it is opened. OpenLoopbackPeerByName further ties
 * the process to the socket at the other end of a connection. SpawnProcess starts children, which
 * ReapChild later collects.
 */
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
#include <sstream>

#include "platform/socket.h"

extern char** environ;

namespace platform {
namespace {
std::string BaseName(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Lets a Windows-style name match a native one: "Tool.EXE" becomes "Tool". A bare ".exe" stays
// whole, as more than 4 characters are required.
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
    // The kernel adds this suffix when the running file has been unlinked or replaced, as in an
    // update; without the cut the name would no longer match.
    const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
      target.resize(target.size() - deleted.size());
    return BaseName(target);
  }
  std::ifstream cmd(dir + "/cmdline", std::ios::binary);
  std::string argv0;
  // Arguments in cmdline are separated by NUL bytes, so reading up to the first one gives argv[0].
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
  // The name in parentheses may itself hold spaces or ')', so the state is found from the last
  // one: in "42 (a) b) Z 1" it is the character two places further, 'Z'.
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
    // Keeps purely numeric entries; "self" fails because parsing stops at its first letter.
    if (!end || *end != '\0' || pid <= 0) continue;
    std::string dir = root + "/" + e->d_name;
    if (IsZombie(dir)) continue;
    // The kernel gives /proc/<pid> the owner the process runs as.
    struct stat st;
    // A process that ends during the walk is left out, not treated as an error.
    if (stat(dir.c_str(), &st) != 0) continue;
    std::string name = ProcessName(dir);
    if (!name.empty()) out.push_back({static_cast<pid_t>(pid), name, st.st_uid});
  }
  closedir(d);
  return out;
}

namespace {
bool NameMatches(const std::string& have, const std::string& want, bool ignoreCase) {
  return ignoreCase ? EqualNoCase(have, want) : have == want;
}

std::vector<pid_t> FindByName(const std::string& name, bool ignoreCase, bool scoped) {
  std::vector<pid_t> out;
  std::string want = DropExe(name);
  if (want.empty()) return out;
  for (const auto& p : ListProcesses()) {
    if (!NameMatches(p.name, want, ignoreCase)) continue;
    if (scoped && !InOwnScope(p.pid)) continue;
    out.push_back(p.pid);
  }
  return out;
}

// The real uid of the process from its status ("Uid:" real, effective, saved, file system).
bool RealUid(const std::string& dir, uid_t& uid) {
  std::ifstream status(dir + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long value = 0;
    if (!(fields >> value)) return false;
    uid = static_cast<uid_t>(value);
    return true;
  }
  return false;
}

std::string PidNamespace(const std::string& dir) {
  char buf[128];
  ssize_t n = readlink((dir + "/ns/pid").c_str(), buf, sizeof buf);
  // readlink doesn't terminate or report truncation, so a completely filled buffer counts as
  // failure rather than as a possibly cut name.
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, n) : std::string();
}

// Opens `pid` and checks again, now that the handle pins it, that it still runs under the name
// and in scope: the pid may have been reused between the listing and the open.
ProcessHandle OpenChecked(pid_t pid, const std::string& want, bool ignoreCase) {
  ProcessHandle h = OpenProcess(pid);
  if (!h) return {};
  std::string dir = "/proc/" + std::to_string(pid);
  // A zero timeout only asks whether the process has already ended. Checking that after reading
  // nothing else is enough to reject a dead pid, while the name and scope are read by number from
  // /proc.
  if (h.WaitForExit(0) || IsZombie(dir) || !NameMatches(ProcessName(dir), want, ignoreCase) ||
      !InOwnScope(pid))
    return {};
  return h;
}

// Looks for a descriptor whose link text equals `link` exactly, such as "socket:[123]". A
// descriptor directory we may not read gives false.
bool HoldsSocket(pid_t pid, const std::string& link) {
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fdDir.c_str());
  if (!d) return false;
  bool found = false;
  char buf[64];
  while (!found) {
    dirent* e = readdir(d);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    ssize_t n = readlinkat(dirfd(d), e->d_name, buf, sizeof buf);
    found = n == static_cast<ssize_t>(link.size()) && link.compare(0, link.size(), buf, n) == 0;
  }
  closedir(d);
  return found;
}
}  // namespace

std::vector<pid_t> FindProcessesByName(const std::string& name, bool ignoreCase) {
  return FindByName(name, ignoreCase, false);
}

// Any lookup that fails counts as out of scope, so a process that vanishes or can't be read is
// never accepted.
bool InOwnScope(pid_t pid) {
  if (pid <= 0) return false;
  const std::string dir = "/proc/" + std::to_string(pid);
  uid_t uid;
  if (!RealUid(dir, uid) || uid != getuid()) return false;
  const pid_t session = getsid(pid);
  if (session < 0 || session != getsid(0)) return false;
  const std::string ns = PidNamespace(dir);
  return !ns.empty() && ns == PidNamespace("/proc/self");
}

std::vector<pid_t> FindScopedProcessesByName(const std::string& name, bool ignoreCase) {
  return FindByName(name, ignoreCase, true);
}

// Only positive pids pass: kill takes 0 and negative numbers as process groups or as everything we
// may signal.
bool TerminateProcess(pid_t pid) { return pid > 0 && kill(pid, SIGKILL) == 0; }

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) close(fd_);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : fd_(other.fd_), pid_(other.pid_) {
  // The source gives up the descriptor, so only one handle closes it.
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
  // The signal goes through the pidfd, so it can't reach a different process that later received
  // the same number.
  return fd_ >= 0 && syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0;
}

// A pidfd becomes readable when its process ends. An empty handle counts as exited; a negative
// timeout waits without limit, and an interrupted wait starts again with the full timeout.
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

ProcessHandle OpenScopedProcessByName(const std::string& name, bool ignoreCase) {
  std::string want = DropExe(name);
  if (want.empty()) return {};
  for (const auto& p : ListProcesses()) {
    if (!NameMatches(p.name, want, ignoreCase)) continue;
    if (ProcessHandle h = OpenChecked(p.pid, want, ignoreCase)) return h;
  }
  return {};
}

ProcessHandle OpenLoopbackPeerByName(int fd, const std::string& name, bool ignoreCase) {
  std::string want = DropExe(name);
  TcpPeerSocket peer;
  // Inode 0 names no socket, so it can't be searched for among the descriptors.
  if (want.empty() || !FindTcpPeerSocket(fd, peer) || peer.inode == 0) return {};
  const std::string link = "socket:[" + std::to_string(peer.inode) + "]";
  for (const auto& p : ListProcesses()) {
    if (!NameMatches(p.name, want, ignoreCase) || !HoldsSocket(p.pid, link)) continue;
    // Opened first, then the socket looked for again: the handle is the process holding it.
    ProcessHandle h = OpenChecked(p.pid, want, ignoreCase);
    if (h && HoldsSocket(p.pid, link)) return h;
  }
  return {};
}

pid_t SpawnProcess(const std::string& path, const std::vector<std::string>& args,
                   const std::string& workDir) {
  std::vector<std::string> all;
  all.push_back(path);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into `all`, which must stay unchanged until the spawn returns.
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
  // Group 0 means a new group whose id is the child's own pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  // The path is used as given, without a PATH search, and the environment is ours.
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Never blocks: a child still running gives 0 and thus false. ECHILD counts as done, since nothing
// is left to collect.
bool ReapChild(pid_t pid) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}
}  // namespace platform
