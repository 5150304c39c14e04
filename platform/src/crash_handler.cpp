#include "platform/crash_handler.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/folders.h"

namespace platform {
namespace {
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kText = 1024;

// Everything the handler reads, fixed at install.
struct Prepared {
  char dir[kText];
  char prefix[128];
  char suffix[128];
  char endName[256];
  int endPasses;
  long utcOffset;  // seconds east of UTC at install
  struct sigaction previous[32];
};
Prepared g_prep;
std::atomic<bool> g_installed{false};
std::atomic<bool> g_inHandler{false};
alignas(16) char g_altStack[64 * 1024];

// --- async-signal-safe text helpers --------------------------------------------------------
struct Buf {
  char data[512];
  size_t len = 0;
  void Add(const char* s) {
    while (*s && len < sizeof data) data[len++] = *s++;
  }
  void AddNum(unsigned long long v, int base = 10, int width = 0) {
    char tmp[32];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v && n < 32);
    while (n < width && n < 32) tmp[n++] = '0';
    while (n > 0 && len < sizeof data) data[len++] = tmp[--n];
  }
  void AddHex(unsigned long long v) {
    Add("0x");
    AddNum(v, 16, 16);
  }
  void Flush(int fd) {
    size_t off = 0;
    while (off < len) {
      ssize_t w = write(fd, data + off, len - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    len = 0;
  }
};

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
void CivilFromDays(long long z, int* y, int* m, int* d) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long yy = static_cast<long long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yy + (*m <= 2));
}

void AddStamp(Buf& b, long long localSeconds) {
  long long days = localSeconds / 86400;
  long long rem = localSeconds % 86400;
  if (rem < 0) rem += 86400, --days;
  int y, m, d;
  CivilFromDays(days, &y, &m, &d);
  b.AddNum(y, 10, 4);
  b.AddNum(m, 10, 2);
  b.AddNum(d, 10, 2);
  b.AddNum(rem / 3600, 10, 2);
  b.AddNum(rem % 3600 / 60, 10, 2);
  b.AddNum(rem % 60, 10, 2);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
  }
  return "?";
}

void CopyFile(const char* path, int out) {
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(in, chunk, sizeof chunk);
    if (n <= 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = write(out, chunk + off, n - off);
      if (w <= 0) break;
      off += w;
    }
  }
  close(in);
}

void WriteDump(int sig, siginfo_t* info, void* ctx) {
  Buf path;
  path.Add(g_prep.dir);
  path.Add(g_prep.prefix);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  AddStamp(path, static_cast<long long>(now.tv_sec) + g_prep.utcOffset);
  path.Add(g_prep.suffix);
  if (path.len >= sizeof path.data) return;
  path.data[path.len] = '\0';
  int fd = open(path.data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  Buf b;
  b.Add("TAVRIX-DUMP 1\nsignal: ");
  b.AddNum(sig);
  b.Add(" ");
  b.Add(SignalName(sig));
  b.Add("\ncode: ");
  b.AddNum(info ? static_cast<unsigned>(info->si_code) : 0);
  b.Add("\naddress: ");
  b.AddHex(info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
  b.Add("\npid: ");
  b.AddNum(getpid());
  b.Add("\ntid: ");
  b.AddNum(static_cast<unsigned long long>(syscall(SYS_gettid)));
  b.Add("\n");
  b.Flush(fd);
#if defined(__x86_64__)
  if (ctx) {
    static const char* const kNames[] = {"r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
                                         "rdi", "rsi", "rbp", "rbx", "rdx", "rax", "rcx", "rsp",
                                         "rip", "efl"};
    const auto* uc = static_cast<const ucontext_t*>(ctx);
    b.Add("registers:\n");
    b.Flush(fd);
    for (int i = 0; i < 18; ++i) {
      b.Add("  ");
      b.Add(kNames[i]);
      b.Add(" ");
      b.AddHex(static_cast<unsigned long long>(uc->uc_mcontext.gregs[i]));
      b.Add("\n");
      b.Flush(fd);
    }
  }
#endif
  b.Add("backtrace:\n");
  b.Flush(fd);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, fd);
  b.Add("maps:\n");
  b.Flush(fd);
  CopyFile("/proc/self/maps", fd);
  fsync(fd);
  close(fd);
}

// Executable name of /proc/<pid> matches g_prep.endName (exact letter case).
bool NameMatches(const char* pidText) {
  char link[64] = "/proc/";
  size_t l = 6;
  for (const char* p = pidText; *p && l < 40; ++p) link[l++] = *p;
  const char tail[] = "/exe";
  for (size_t i = 0; i < sizeof tail; ++i) link[l + i] = tail[i];
  char target[1024];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) {
    // Not our process to read: use argv[0].
    memcpy(link + l, "/cmdline", 9);
    int fd = open(link, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    n = read(fd, target, sizeof target - 1);
    close(fd);
    if (n <= 0) return false;
    target[n] = '\0';
    n = static_cast<ssize_t>(strlen(target));
  }
  target[n] = '\0';
  const char deleted[] = " (deleted)";
  size_t dl = sizeof deleted - 1;
  if (static_cast<size_t>(n) > dl && memcmp(target + n - dl, deleted, dl) == 0) target[n - dl] = '\0';
  const char* base = strrchr(target, '/');
  base = base ? base + 1 : target;
  return strcmp(base, g_prep.endName) == 0;
}

void EndProcesses() {
  if (!g_prep.endName[0]) return;
  pid_t self = getpid();
  for (int pass = 0; pass < g_prep.endPasses; ++pass) {
    int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    alignas(8) char entries[8192];
    for (;;) {
      long n = syscall(SYS_getdents64, dir, entries, sizeof entries);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        struct Dirent64 {
          unsigned long long ino;
          long long off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        auto* e = reinterpret_cast<Dirent64*>(entries + off);
        off += e->reclen;
        pid_t pid = 0;
        bool numeric = e->name[0] != '\0';
        for (const char* p = e->name; *p; ++p) {
          if (*p < '0' || *p > '9') { numeric = false; break; }
          pid = pid * 10 + (*p - '0');
        }
        // Our own process ends by the re-raised signal, after the previous handler ran.
        if (!numeric || pid == self) continue;
        // Pin the process first, then check its name: a pid that is reused between the check
        // and the signal can never be hit.
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) continue;
        if (NameMatches(e->name)) syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        close(pidfd);
      }
    }
    close(dir);
  }
}

// Paths handed to SetCrashRemovePath stay allocated for the process: the handler may be reading
// an older one while a newer one is set.
std::atomic<const char*> g_removePath{nullptr};

void Handler(int sig, siginfo_t* info, void* ctx) {
  int saved = errno;
  if (!g_inHandler.exchange(true)) {
    if (const char* remove = g_removePath.load()) unlink(remove);
    WriteDump(sig, info, ctx);
    EndProcesses();
  }
  // Hand the signal to whoever had it before us (node, the default action).
  if (sig >= 0 && sig < 32) sigaction(sig, &g_prep.previous[sig], nullptr);
  errno = saved;
  // A fault re-runs its instruction on return and meets the previous handler; a raised signal
  // (abort, kill) must be raised again.
  if (!info || info->si_code <= 0) raise(sig);
}

void CopyText(char* dst, size_t size, const std::string& src) {
  size_t n = src.size() < size - 1 ? src.size() : size - 1;
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

std::string DropExe(std::string name) {
  if (name.size() > 4) {
    std::string tail = name.substr(name.size() - 4);
    for (auto& c : tail) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (tail == ".exe") name.resize(name.size() - 4);
  }
  return name;
}
}  // namespace

std::string CrashDumpFileName(const std::string& prefix, long long unixSeconds,
                              const std::string& suffix) {
  time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  localtime_r(&t, &local);
  Buf b;
  AddStamp(b, unixSeconds + local.tm_gmtoff);
  return prefix + std::string(b.data, b.len) + suffix;
}

bool InstallCrashHandler(const CrashHandlerOptions& options) {
  if (g_installed.exchange(true)) return false;
  std::string dir = options.dumpDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  MakeDirs(dir);
  CopyText(g_prep.dir, sizeof g_prep.dir, dir);
  CopyText(g_prep.prefix, sizeof g_prep.prefix, options.prefix);
  CopyText(g_prep.suffix, sizeof g_prep.suffix, options.suffix);
  CopyText(g_prep.endName, sizeof g_prep.endName, DropExe(options.endProcessName));
  g_prep.endPasses = options.endPasses;
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  g_prep.utcOffset = local.tm_gmtoff;
  // backtrace() loads its unwinder on first use; do that now, not inside the handler.
  void* warm[4];
  backtrace(warm, 4);

  stack_t ss{};
  ss.ss_sp = g_altStack;
  ss.ss_size = sizeof g_altStack;
  sigaltstack(&ss, nullptr);
  for (int sig : kSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = Handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, &g_prep.previous[sig]);
  }
  return true;
}

bool CrashHandlerInstalled() { return g_installed.load(); }

void SetCrashRemovePath(const std::string& path) {
  static std::mutex mutex;
  static std::set<std::string> kept;
  if (path.empty()) {
    g_removePath.store(nullptr);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  g_removePath.store(kept.insert(path).first->c_str());
}
}  // namespace platform
