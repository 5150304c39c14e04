// The real Vantor while the name server never answers (run by silent_dns): with its network
// test pinging and a recording upload looking its host up, it still ends soon after the
// classroom client does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testing/free_port.h"
#include "testing/link_sockets.h"
#include "testing/polling.h"
#include "testing/silent_dns.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
struct Child {
  pid_t pid = -1;
  int status = 0;
  bool ended = false;
  bool Wait(std::chrono::milliseconds limit) {
    return ended || testsupport::Eventually(
                        [&] { return ended = waitpid(pid, &status, WNOHANG) == pid; }, limit);
  }
  ~Child() {
    if (pid > 0 && !ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(VantorSilentDns, EndsSoonAfterTheClientWhileLookUpsGoUnanswered) {
  TAVRIX_REQUIRE_SILENT_DNS();
  testsupport::TempDir temp;
  const fs::path root = temp.path();
  const std::string clientName = "SilentDnsClient" + std::to_string(getpid());
  fs::copy_file("/bin/sleep", root / clientName);
  fs::permissions(root / clientName, fs::perms::owner_all);
  fs::create_directories(root / "TavrixData");
  std::ofstream(root / "TavrixData/lesson9.mp4") << std::string(256 << 10, 'r');
  uint16_t linkPort = 0;
  const int listenFd = linktest::ListenLoopback(linkPort);
  ASSERT_GE(listenFd, 0);
  const std::string silent = std::string("https://") + testsupport::kSilentHost;
  std::ofstream(root / "settings.json")
      << "{\"clientProcessName\":\"" << clientName << "\",\"linkPort\":" << linkPort
      << ",\"chatBaseUrl\":\"" << silent << "\",\"gatewayBaseUrl\":\"" << silent
      << "\",\"actionReportBaseUrl\":\"" << silent << "\"}";
  const fs::path log = root / "TavrixData/log/QvDevice.log";

  // Everything the children need is made before they are forked (this process has no other
  // thread): the client's side of the link, its messages and Vantor's environment.
  const std::string frames =
      linktest::Frame(R"({"MsgType":"vantor","userId":"1001","userName":"pupil"})") +
      linktest::Frame(R"({"MsgType":"uploadFile","userName":"pupil","HostUrl":")" + silent +
                      R"(","lessonId":"lesson9"})");
  const std::string clientPath = (root / clientName).string();
  const std::string logPath = log.string();
  std::vector<std::string> env = {"APPDATA=" + root.string(),
                                  "TAVRIX_SETTINGS=" + (root / "settings.json").string(),
                                  "QT_QPA_PLATFORM=offscreen",
                                  "LD_LIBRARY_PATH=" + fs::path(VANTOR_BIN).parent_path().string()};

  // The classroom client: it takes Vantor's link connection, asks for the device check and a
  // recording upload once the window is up, then runs on as the named client holding the link.
  Child client;
  client.pid = fork();
  ASSERT_GE(client.pid, 0);
  if (client.pid == 0) {
    if (!linktest::Readable(listenFd, 60000)) _exit(3);
    const int link = ::accept(listenFd, nullptr, nullptr);  // kept across exec
    if (link < 0) _exit(3);
    const bool ready = testsupport::Eventually(
        [&] {
          return ReadFile(logPath).find("<CMainDlg::OnInitDialog>:WriteDeviceCfg") !=
                 std::string::npos;
        },
        60s);
    if (!ready || ::send(link, frames.data(), frames.size(), MSG_NOSIGNAL) !=
                      static_cast<ssize_t>(frames.size()))
      _exit(4);
    execl(clientPath.c_str(), clientPath.c_str(), "120", static_cast<char*>(nullptr));
    _exit(127);
  }
  Child vantor;
  vantor.pid = fork();
  ASSERT_GE(vantor.pid, 0);
  if (vantor.pid == 0) {
    for (auto& e : env) putenv(e.data());
    execl(VANTOR_BIN, VANTOR_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(listenFd);

  // The network test pings and the upload has begun looking its host up.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        const std::string text = ReadFile(log);
        return text.find("ShowDeviceWnd  show") != std::string::npos &&
               text.find("\"MsgType\":\"uploadFile\"") != std::string::npos;
      },
      60s))
      << ReadFile(log);
  ASSERT_FALSE(vantor.Wait(0ms)) << ReadFile(log);

  kill(client.pid, SIGTERM);
  ASSERT_TRUE(client.Wait(10s));
  const auto ended = std::chrono::steady_clock::now();
  // The watchdog's tick is 2 s; each look-up alone would hold the program for minutes.
  ASSERT_TRUE(vantor.Wait(20s)) << ReadFile(log);
  EXPECT_TRUE(WIFEXITED(vantor.status) && WEXITSTATUS(vantor.status) == 0) << vantor.status;
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
  RecordProperty("vantor_end_ms", static_cast<int>(took.count()));
  EXPECT_NE(ReadFile(log).find("<CMainDlg::OnCloseExe>"), std::string::npos);
}
}  // namespace
