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
  // Whose processes the filter may end: this user's, in this login session and pid namespace.
  uid_t uid;
  pid_t session;
  char pidNamespace[64];  // "" when it could not be read
  long utcOffset;         // seconds east of UTC at install
  struct sigaction previous[32];
};
Prepared g_prep;
std::atomic<bool> g_installed{false};
std::atomic<bool> g_inHandler{false};
alignas(16) char g_altStack[64 * 1024];

void Handler(int sig, siginfo_t* info, void* ctx);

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
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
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
    static const char* const kNames[] = {"r8",  "r9",  "r10", "r11", "r12", "r13",
                                         "r14", "r15", "rdi", "rsi", "rbp", "rbx",
                                         "rdx", "rax", "rcx", "rsp", "rip", "efl"};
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

// "/proc/<pid><tail>" into `out` (at least 64 bytes).
void ProcPath(char* out, const char* pidText, const char* tail) {
  size_t l = 0;
  for (const char* p = "/proc/"; *p; ++p) out[l++] = *p;
  for (const char* p = pidText; *p && l < 40; ++p) out[l++] = *p;
  for (const char* p = tail; *p && l < 63; ++p) out[l++] = *p;
  out[l] = '\0';
}

// Reads a small /proc file whole; its length, or -1.
ssize_t ReadSmall(const char* path, char* out, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t total = 0;
  while (static_cast<size_t>(total) < size - 1) {
    ssize_t n = read(fd, out + total, size - 1 - total);
    if (n <= 0) break;
    total += n;
  }
  close(fd);
  out[total] = '\0';
  return total;
}

// Parses a decimal number at *p (leading blanks skipped); advances *p past it.
bool ParseNumber(const char** p, long long* value) {
  const char* s = *p;
  while (*s == ' ' || *s == '\t') ++s;
  bool negative = *s == '-';
  if (negative) ++s;
  if (*s < '0' || *s > '9') return false;
  long long v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  *value = negative ? -v : v;
  *p = s;
  return true;
}

// The process belongs to the classroom client's own run: the same real user, the same login
// session (field 6 of /proc/<pid>/stat) and, when both can be read, the same pid namespace.
// Same-named programs of other users, sessions or containers are left alone.
bool SameOwnerAndSession(const char* pidText) {
  char path[64];
  char text[1024];
  ProcPath(path, pidText, "/stat");
  if (ReadSmall(path, text, sizeof text) <= 0) return false;
  // The command name in parentheses may itself hold ')' or blanks: parse after the last one.
  const char* p = strrchr(text, ')');
  if (!p) return false;
  ++p;
  while (*p == ' ') ++p;
  if (!*p) return false;
  ++p;  // state
  long long ppid, pgrp, session;
  if (!ParseNumber(&p, &ppid) || !ParseNumber(&p, &pgrp) || !ParseNumber(&p, &session))
    return false;
  if (session != g_prep.session) return false;

  ProcPath(path, pidText, "/status");
  if (ReadSmall(path, text, sizeof text) <= 0) return false;
  const char* uidLine = strstr(text, "\nUid:");
  if (!uidLine) return false;
  p = uidLine + 5;
  long long realUid;
  if (!ParseNumber(&p, &realUid) || realUid != static_cast<long long>(g_prep.uid)) return false;

  if (g_prep.pidNamespace[0]) {
    ProcPath(path, pidText, "/ns/pid");
    char ns[64];
    ssize_t n = readlink(path, ns, sizeof ns - 1);
    if (n > 0) {
      ns[n] = '\0';
      if (strcmp(ns, g_prep.pidNamespace) != 0) return false;
    }
  }
  return true;
}

// Executable name of /proc/<pid> matches g_prep.endName (exact letter case).
bool NameMatches(const char* pidText) {
  char link[64];
  ProcPath(link, pidText, "/exe");
  char target[1024];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) {
    // Not readable as ours (a process that is not dumpable): use argv[0].
    ProcPath(link, pidText, "/cmdline");
    n = ReadSmall(link, target, sizeof target);
    if (n <= 0) return false;
    n = static_cast<ssize_t>(strlen(target));
  }
  target[n] = '\0';
  const char deleted[] = " (deleted)";
  size_t dl = sizeof deleted - 1;
  if (static_cast<size_t>(n) > dl && memcmp(target + n - dl, deleted, dl) == 0)
    target[n - dl] = '\0';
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
          if (*p < '0' || *p > '9') {
            numeric = false;
            break;
          }
          pid = pid * 10 + (*p - '0');
        }
        // Our own process ends by the re-raised signal, after the previous handler ran.
        if (!numeric || pid == self) continue;
        // Pin the process first, then check its name: a pid that is reused between the check
        // and the signal can never be hit.
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) continue;
        if (NameMatches(e->name) && SameOwnerAndSession(e->name))
          syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        close(pidfd);
      }
    }
    close(dir);
  }
}

// Paths handed to SetCrashRemovePath stay allocated for the process: the handler may be reading
// an older one while a newer one is set.
std::atomic<const char*> g_removePath{nullptr};

// A handler that was there before ours may own the fault (a runtime's trap handler turns a
// WebAssembly out-of-bounds access into an exception by moving the program counter to a landing
// pad; a collector unprotects a page and lets the access run again). It gets the signal first;
// only what it leaves unhandled is a crash.
bool IsFunction(const struct sigaction& action) {
  if (action.sa_flags & SA_SIGINFO) return action.sa_sigaction != nullptr;
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

void CallPrevious(int sig, siginfo_t* info, void* ctx, const struct sigaction& previous) {
  sigset_t old;
  sigprocmask(SIG_BLOCK, &previous.sa_mask, &old);
  if (previous.sa_flags & SA_SIGINFO)
    previous.sa_sigaction(sig, info, ctx);
  else
    previous.sa_handler(sig);
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

uintptr_t ProgramCounter(void* ctx) {
#if defined(__x86_64__)
  return ctx ? static_cast<uintptr_t>(static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_RIP])
             : 0;
#else
  (void)ctx;
  return 0;
#endif
}

uintptr_t StackPointer(void* ctx) {
#if defined(__x86_64__)
  return ctx ? static_cast<uintptr_t>(static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_RSP])
             : 0;
#else
  (void)ctx;
  return 0;
#endif
}

// The last fault of each thread that was left to run again; the same fault coming straight
// back means nobody handled it. Indexed by thread id; a collision only costs one more retry.
struct RetriedFault {
  std::atomic<long> tid{0};
  std::atomic<uintptr_t> pc{0};
  std::atomic<uintptr_t> address{0};
};
RetriedFault g_retried[64];

// True the first time a fault is seen at this place on this thread; false when it is back.
bool FirstTimeHere(uintptr_t pc, uintptr_t address) {
  long tid = static_cast<long>(syscall(SYS_gettid));
  RetriedFault& slot = g_retried[static_cast<unsigned long>(tid) % 64];
  if (slot.tid.load() == tid && slot.pc.load() == pc && slot.address.load() == address) {
    slot.tid.store(0);
    return false;
  }
  slot.tid.store(tid);
  slot.pc.store(pc);
  slot.address.store(address);
  return true;
}

bool StillInstalled(int sig) {
  struct sigaction current {};
  if (sigaction(sig, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == Handler;
}

bool Pending(int sig) {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, sig) == 1;
}

// A real crash: one dump, the named processes ended, then the signal's default action.
[[noreturn]] void Crash(int sig, siginfo_t* info, void* ctx) {
  if (g_inHandler.exchange(true)) {
    // Another thread is crashing: it ends the process.
    for (;;) {
      timespec second{1, 0};
      nanosleep(&second, nullptr);
    }
  }
  if (const char* remove = g_removePath.load()) unlink(remove);
  WriteDump(sig, info, ctx);
  EndProcesses();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void Handler(int sig, siginfo_t* info, void* ctx) {
  int saved = errno;
  const bool fault = info && info->si_code > 0;  // raised by the kernel for this instruction
  if (sig > 0 && sig < 32 && IsFunction(g_prep.previous[sig])) {
    const uintptr_t pc = ProgramCounter(ctx), sp = StackPointer(ctx);
    CallPrevious(sig, info, ctx, g_prep.previous[sig]);
    // A handler that gives up restores the default action or raises the signal again.
    const bool givenUp = !StillInstalled(sig) || Pending(sig);
    if (fault && !givenUp) {
      if (ProgramCounter(ctx) != pc || StackPointer(ctx) != sp) {
        errno = saved;
        return;  // it resumes elsewhere: handled
      }
      if (FirstTimeHere(pc, info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0)) {
        errno = saved;
        return;  // perhaps mended: let the instruction run again
      }
    }
  }
  Crash(sig, info, ctx);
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
  g_prep.uid = getuid();
  g_prep.session = getsid(0);
  ssize_t nsLength =
      readlink("/proc/self/ns/pid", g_prep.pidNamespace, sizeof g_prep.pidNamespace - 1);
  g_prep.pidNamespace[nsLength > 0 ? nsLength : 0] = '\0';
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  g_prep.utcOffset = local.tm_gmtoff;
  // backtrace() loads its unwinder on first use; do that now, not inside the handler.
  void* warm[4];
  backtrace(warm, 4);

  // This thread's alternate stack, unless it has one already (a sanitizer's, a runtime's).
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE)) {
    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof g_altStack;
    sigaltstack(&ss, nullptr);
  }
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
