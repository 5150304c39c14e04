#include "platform/crash_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/child_process.h"
#include "testing/polling.h"
#include "testing/temp_dir.h"

namespace {
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

bool Alive(pid_t pid) {
  // Reap if it ended; a zombie counts as gone.
  int status;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// A child installs the handler, crashes with `sig`, and the parent inspects what it left.
int CrashChild(const platform::CrashHandlerOptions& options, int sig) {
  pid_t child = fork();
  if (child == 0) {
    // The previous action is the default one, whatever test runtime ran before.
    signal(sig, SIG_DFL);
    if (!platform::InstallCrashHandler(options)) _exit(3);
    if (platform::InstallCrashHandler(options)) _exit(4);  // cannot be replaced
    if (sig == SIGSEGV) {
      // A real fault at a known address, on a page that is mapped but not accessible.
      void* page = mmap(reinterpret_cast<void*>(0x10000000), 4096, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (page == MAP_FAILED) _exit(6);
      *static_cast<volatile int*>(page) = 1;
    }
    if (sig == SIGABRT) abort();
    raise(sig);
    _exit(5);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

TEST(CrashHandler, WritesOneDumpAndEndsTheNamedProcessesThenDiesOfTheSignal) {
  testsupport::TempDir dir;
  // A name of this test's own: a crash filter ends processes by name.
  const std::string name = "CrashStub" + std::to_string(getpid());
  std::string client = testsupport::CopySleepAs(dir, name);
  std::string otherCase = testsupport::CopySleepAs(dir, "crashstub" + std::to_string(getpid()));
  pid_t a = platform::SpawnProcess(client, {"30"});
  pid_t b = platform::SpawnProcess(client, {"30"});
  pid_t c = platform::SpawnProcess(otherCase, {"30"});
  // The same program run from another login session is someone else's lesson.
  pid_t elsewhere = testsupport::SpawnInNewSession(client, {"30"});
  struct EndAll {  // whatever the outcome: the stand-ins hold ctest's output pipe
    std::vector<pid_t> pids;
    ~EndAll() {
      for (pid_t pid : pids) {
        if (pid <= 0 || waitpid(pid, nullptr, WNOHANG) != 0) continue;  // reaped already
        platform::TerminateProcess(pid);
        waitpid(pid, nullptr, 0);
      }
    }
  } endAll{{a, b, c, elsewhere}};
  ASSERT_GT(elsewhere, 0);
  ASSERT_TRUE(testsupport::Eventually([&] {
    return getsid(elsewhere) == elsewhere && platform::FindProcessesByName(name, false).size() == 3;
  }));

  platform::CrashHandlerOptions options;
  options.dumpDir = dir / "dmp/";  // made at install
  options.prefix = "T_DMP_";
  options.suffix = "_2.2.3.dmp";
  options.endProcessName = name + ".exe";
  auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  int status = CrashChild(options, SIGSEGV);
  auto after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  auto files = Files(dir / "dmp");
  ASSERT_EQ(files.size(), 1u);
  bool nameMatches = false;
  for (auto t = before; t <= after; ++t)
    nameMatches |= files[0] == platform::CrashDumpFileName("T_DMP_", t, "_2.2.3.dmp");
  EXPECT_TRUE(nameMatches) << files[0];
  std::string dump = testsupport::ReadFile(dir / ("dmp/" + files[0]));
  EXPECT_EQ(dump.rfind("TAVRIX-DUMP 1\nsignal: 11 SIGSEGV\n", 0), 0u) << dump.substr(0, 200);
  EXPECT_NE(dump.find("address: 0x0000000010000000"), std::string::npos);
  EXPECT_NE(dump.find("rip 0x"), std::string::npos);
  EXPECT_NE(dump.find("backtrace:\n"), std::string::npos);
  EXPECT_NE(dump.find("[stack]"), std::string::npos);  // the memory map

  // SIGKILL was sent before the crash child died: both are gone once reaped.
  EXPECT_TRUE(testsupport::Eventually([&] { return !Alive(a); }, std::chrono::seconds(5)));
  EXPECT_TRUE(testsupport::Eventually([&] { return !Alive(b); }, std::chrono::seconds(5)));
  EXPECT_TRUE(Alive(c));  // another letter case is another program
  EXPECT_TRUE(Alive(elsewhere));
}

TEST(CrashHandler, AbortIsChainedToThePreviousAction) {
  testsupport::TempDir dir;
  platform::CrashHandlerOptions options;
  options.dumpDir = dir / "dmp";
  options.prefix = "D_DMP_";
  options.suffix = ".dmp";
  int status = CrashChild(options, SIGABRT);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  auto files = Files(dir / "dmp");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("D_DMP_", 0), 0u);
  EXPECT_EQ(files[0].size(), std::string("D_DMP_20190627134911.dmp").size());
}

// A handler installed before ours, in one of the ways such handlers behave.
enum class Previous { Resumes, Mends, GivesUp, DoesNothing };
Previous g_previous;
void* g_page = nullptr;
const char* g_landedMarker = nullptr;

[[noreturn]] void Landing() {
  // Where a trap handler resumes the thread: the fault became an error the program handles.
  int fd = open(g_landedMarker, O_WRONLY | O_CREAT, 0600);
  if (fd >= 0) close(fd);
  // Then a fault that nobody handles: the filter must still be there for it.
  g_previous = Previous::GivesUp;
  *static_cast<volatile int*>(g_page) = 2;
  _exit(7);
}

void PreviousHandler(int sig, siginfo_t*, void* ctx) {
  auto* uc = static_cast<ucontext_t*>(ctx);
  switch (g_previous) {
    case Previous::Resumes:
      uc->uc_mcontext.gregs[REG_RSP] = ((uc->uc_mcontext.gregs[REG_RSP] - 256) & ~0xFLL) - 8;
      uc->uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(&Landing);
      return;
    case Previous::Mends:
      mprotect(g_page, 4096, PROT_READ | PROT_WRITE);
      return;
    case Previous::GivesUp:  // as node does for a fault outside WebAssembly
      signal(sig, SIG_DFL);
      raise(sig);
      return;
    case Previous::DoesNothing:
      return;
  }
}

TEST(CrashHandler, ThePreviousHandlerGetsTheFaultFirst) {
  struct Case {
    Previous previous;
    bool dies;    // of SIGSEGV, with one dump; else exits 0 (or 7 after landing) with none
    bool landed;  // the thread resumed at the landing pad
  } cases[] = {
      {Previous::Resumes, true, true},  // handled, then a real crash later still gets its dump
      {Previous::Mends, false, false},
      {Previous::GivesUp, true, false},
      {Previous::DoesNothing, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.previous));
    testsupport::TempDir dir;
    std::string landed = dir / "landed";
    platform::CrashHandlerOptions options;
    options.dumpDir = dir / "dmp/";
    options.prefix = "T_DMP_";
    options.suffix = ".dmp";
    pid_t child = fork();
    if (child == 0) {
      g_previous = c.previous;
      g_landedMarker = landed.c_str();
      struct sigaction sa {};
      sa.sa_sigaction = PreviousHandler;
      sa.sa_flags = SA_SIGINFO;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGSEGV, &sa, nullptr);
      if (!platform::InstallCrashHandler(options)) _exit(3);
      g_page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (g_page == MAP_FAILED) _exit(6);
      *static_cast<volatile int*>(g_page) = 1;
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (c.dies) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), SIGSEGV);
      auto files = Files(dir / "dmp");
      ASSERT_EQ(files.size(), 1u);
      std::string dump = testsupport::ReadFile(dir / ("dmp/" + files[0]));
      EXPECT_EQ(dump.rfind("TAVRIX-DUMP 1\nsignal: 11 SIGSEGV\n", 0), 0u);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_TRUE(Files(dir / "dmp").empty());
    }
    EXPECT_EQ(std::filesystem::exists(landed), c.landed);
  }
}

TEST(CrashHandler, DumpNameUsesLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(platform::CrashDumpFileName("T_DMP_", 1561643351, "_2.2.3.dmp"),
            "T_DMP_20190627134911_2.2.3.dmp");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(platform::CrashDumpFileName("T_DMP_", 1561643351, ".dmp"), "T_DMP_20190627214911.dmp");
  unsetenv("TZ");
  tzset();
}
}  // namespace
