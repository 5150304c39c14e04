// The addon's link server and the real Vantor program: the watchdog starts Vantor, Vantor's link
// client connects, and what the server queues reaches Vantor's window.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "link/local_link_messages.h"
#include "link/local_link_server.h"
#include "platform/folders.h"
#include "testing/link_sockets.h"
#include "testing/polling.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Vantor processes started by this test process.
std::vector<pid_t> OurVantors() {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    long ppid = 0;
    stat >> pid >> comm >> state >> ppid;
    if (ppid == ::getpid() && comm == "(Vantor)" && state != "Z") pids.push_back(std::stoi(pid));
  }
  return pids;
}
}  // namespace

TEST(LocalLinkWithVantor, WatchdogStartsVantorWhichConnectsAndObeys) {
  const fs::path vantor = LINK_TEST_VANTOR_PROGRAM;
  if (!fs::exists(vantor)) GTEST_SKIP() << "Vantor is not built";
  const fs::path dir = fs::temp_directory_path() / ("link_e2e_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const uint16_t port = testsupport::FreePort();
  // This test process stands in for the classroom client, so Vantor stays while it runs.
  const std::string self = fs::read_symlink("/proc/self/exe").filename();
  std::ofstream(dir / "settings.json")
      << "{\"linkPort\":" << port << ",\"clientProcessName\":\"" << self << "\"}";
  // Inherited by Vantor.
  ::setenv("APPDATA", dir.c_str(), 1);
  ::setenv("TAVRIX_SETTINGS", (dir / "settings.json").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  LocalLinkServer::Options options;
  options.port = port;
  options.vantorPath = vantor.string();
  // Other tests run Vantors of their own: this watchdog counts only the one it started.
  options.vantorName = "VantorOfTest" + std::to_string(::getpid());
  LocalLinkServer server(nullptr, options);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(testsupport::Eventually([&] { return server.ClientCount() == 1; }))
      << "Vantor did not connect";
  EXPECT_EQ(OurVantors().size(), 1u);

  server.PostText(MakeVantorMessage("13800000000", "Pupil"));
  const fs::path log = dir / "TavrixData/log/QvDevice.log";
  EXPECT_TRUE(testsupport::Eventually([&] {
    return ReadFile(log).find("vantor ShowDeviceWnd") != std::string::npos;
  })) << ReadFile(log);
  EXPECT_NE(ReadFile(log).find("IocpClient:RecvMsgThread:{\"MsgType\":\"vantor\""),
            std::string::npos);

  server.Stop();
  for (pid_t pid : OurVantors()) ::kill(pid, SIGKILL);
  EXPECT_TRUE(testsupport::Eventually([&] { return OurVantors().empty(); }, 2s));
  fs::remove_all(dir);
}

// A broken machine must not become a crash loop: with a display that does not exist, or a data
// folder where the single-instance lock cannot be made, the watchdog starts Vantor once, and it
// runs (offscreen, without the lock), connects and leaves no crash dumps.
TEST(LocalLinkWithVantor, ABrokenDisplayOrLockStartsVantorOnceAndItConnects) {
  const fs::path vantor = LINK_TEST_VANTOR_PROGRAM;
  if (!fs::exists(vantor)) GTEST_SKIP() << "Vantor is not built";
  struct Case {
    const char* what;
    bool missingDisplay;
    bool lockUnmakeable;
    const char* logged;
  } cases[] = {
      {"display that does not exist", true, false, "cannot open the display :4093"},
      {"lock that cannot be made", false, true, "cannot make the single-instance lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir =
        fs::temp_directory_path() / ("link_e2e_broken_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "TavrixData");
    // A folder where the lock file should be: it can be neither made nor opened.
    if (c.lockUnmakeable) fs::create_directories(dir / "TavrixData/Vantor.lock");
    const uint16_t port = testsupport::FreePort();
    const std::string self = fs::read_symlink("/proc/self/exe").filename();
    std::ofstream(dir / "settings.json")
        << "{\"linkPort\":" << port << ",\"clientProcessName\":\"" << self << "\"}";
    ::setenv("APPDATA", dir.c_str(), 1);
    ::setenv("TAVRIX_SETTINGS", (dir / "settings.json").c_str(), 1);
    if (c.missingDisplay) {
      ::unsetenv("QT_QPA_PLATFORM");
      ::unsetenv("WAYLAND_DISPLAY");
      ::setenv("DISPLAY", ":4093", 1);
    } else {
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    LocalLinkServer::Options options;
    options.port = port;
    options.vantorPath = vantor.string();
    options.vantorName = "VantorOfTest" + std::to_string(::getpid());
    LocalLinkServer server(nullptr, options);
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(testsupport::Eventually([&] { return server.ClientCount() == 1; }))
        << "Vantor did not connect";
    std::this_thread::sleep_for(1500ms);  // a crash loop would have started it again by now
    EXPECT_EQ(OurVantors().size(), 1u);
    EXPECT_EQ(server.ClientCount(), 1u);
    const std::string log = ReadFile(dir / "TavrixData/log/QvDevice.log");
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(dir / "TavrixData/dmp", ec) || ec) << "a crash dump was written";

    server.Stop();
    for (pid_t pid : OurVantors()) ::kill(pid, SIGKILL);
    EXPECT_TRUE(testsupport::Eventually([&] { return OurVantors().empty(); }, 2s));
    fs::remove_all(dir);
  }
  ::unsetenv("DISPLAY");
}
