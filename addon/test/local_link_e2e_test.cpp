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
  LocalLinkServer server(nullptr, options);
  ASSERT_TRUE(server.Start());
  for (int i = 0; i < 1000 && server.ClientCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.ClientCount(), 1u) << "Vantor did not connect";
  EXPECT_EQ(OurVantors().size(), 1u);

  server.PostText(MakeVantorMessage("13800000000", "Pupil"));
  const fs::path log = dir / "TavrixData/log/QvDevice.log";
  bool shown = false;
  for (int i = 0; i < 1000 && !shown; ++i) {
    shown = ReadFile(log).find("vantor ShowDeviceWnd") != std::string::npos;
    if (!shown) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(shown) << ReadFile(log);
  EXPECT_NE(ReadFile(log).find("IocpClient:RecvMsgThread:{\"MsgType\":\"vantor\""),
            std::string::npos);

  server.Stop();
  for (pid_t pid : OurVantors()) ::kill(pid, SIGKILL);
  for (int i = 0; i < 200 && !OurVantors().empty(); ++i) std::this_thread::sleep_for(10ms);
  fs::remove_all(dir);
}
