/*
 * Reads, appends to and replaces whole files, and provides a lock held for an object's lifetime. A
 * replacement is written to a temporary file beside the target and renamed over it, so readers see
 * either the old content or the new. Each replacement first clears away temporaries left by dead
 * processes.
 */
#include "platform/stored_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/rotating_file.h"

namespace platform {
namespace {
// "a/b" gives "a", "/b" gives "/" and "b" gives ".".
std::string FolderOf(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  return pos == 0 ? "/" : path.substr(0, pos);
}

// The rename itself is an entry of the folder: sync it so the new name survives a power cut.
// Temporary files of writers that died mid-write ("<name>.tmp.<pid>.<n>" of a process that no
// longer runs) are removed, so crashes leave no growing litter beside the file.
void RemoveStaleTemporaries(const std::string& path) {
  const std::string folder = FolderOf(path);
  const std::string prefix =
      path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1) + ".tmp.";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    char* end = nullptr;
    long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    // For "x.tmp.412.0" the number is 412 and must be followed by a dot; other names are left
    // alone.
    if (pid <= 0 || !end || *end != '.') continue;
    // Signal 0 only tests for the process. EPERM means it runs under another user, so only ESRCH
    // counts as dead.
    if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlink((folder + "/" + name).c_str());
  }
  ::closedir(dir);
}

void SyncFolder(const std::string& path) {
  int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}
}  // namespace

bool ReplaceFileContent(const std::string& path, const std::string& content) {
  if (path.empty()) return false;
  RemoveStaleTemporaries(path);
  static std::atomic<unsigned> counter{0};
  // One name per process and call: two writers never share a temporary file.
  const std::string tmp =
      path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  // A new file gets 0600; an existing one passes its permission bits on to its replacement.
  mode_t mode = 0600;
  struct stat st {};
  bool existed = ::stat(path.c_str(), &st) == 0;
  if (existed) {
    if (S_ISDIR(st.st_mode)) return false;
    mode = st.st_mode & 07777;
  }
  // O_EXCL refuses a name that already exists. When replacing, the file stays private until fchmod
  // sets the final mode, which the umask does not reduce.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existed ? 0600 : mode);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, content.data(), content.size());
  if (ok && existed) ok = ::fchmod(fd, mode) == 0;
  // The content must reach the disk before the rename, or a power cut could leave the new name on
  // incomplete data.
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  SyncFolder(path);
  return true;
}

bool ReadFileContent(const std::string& path, std::string& content) {
  // After a read error, content holds the bytes read up to then, so the result must be checked.
  content.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

bool AppendLinesToFile(const std::string& path, const std::string& text) {
  // Read access is needed for the look at the last byte below.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string data;
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end > 0) {
    char last = '\n';
    // An unfinished last line is closed first: a file ending in "b" that gets "c\n" ends in
    // "b\nc\n". An empty file gets no extra newline.
    if (::pread(fd, &last, 1, end - 1) == 1 && last != '\n') data += '\n';
  }
  data += text;
  bool ok = WriteAll(fd, data.data(), data.size());
  if (ok) ok = ::fdatasync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool EnsureReadableFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  // A file that exists may still open for reading where opening with O_CREAT is refused.
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

FileLock::FileLock(const std::string& path) {
  // The lock belongs to this open descriptor, so a second FileLock on the same path waits even
  // within one process.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    // Waits until the lock is free, starting again when a signal interrupts.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}
}  // namespace platform
