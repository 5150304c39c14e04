// The real Vantor program: single instance, the crash filter's dump, and closing when the
// classroom client's process ends. Each test gets its own data folder and a stand-in client (a
// copy of sleep under the client's process name).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/crash_handler.h"
#include "platform/json.h"
#include "testing/devcloud_signalling.h"
#include "testing/free_port.h"
#include "testing/https_services.h"
#include "testing/link_sockets.h"
#include "testing/polling.h"
#include "testing/pulse_probe.h"
#include "testing/temp_dir.h"
#include "program_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
using vantortest::Child;

class VantorProgram : public vantortest::ProgramFixture {
 protected:
  void SetUp() override {
    clientName_ = "StandInClient" + std::to_string(getpid());
    fs::copy_file("/bin/sleep", root_ / clientName_);
    fs::permissions(root_ / clientName_, fs::perms::owner_all);
    std::ofstream(root_ / "settings.json") << "{\"clientProcessName\":\"" << clientName_
                                           << "\",\"linkPort\":" << testsupport::FreePort() << "}";
  }

  Child StartClient() {
    return Child(vantortest::Spawn((root_ / clientName_).string(), {"60"}, {}));
  }

  std::string clientName_;
};
}  // namespace

// Sound devices plugged in and out beside the running program (its private sound server): the
// window logs each one with its name as it arrives and as it goes. A sink's monitor is no
// microphone of its own, so one sink gives one line each way.
TEST_F(VantorProgram, LogsSoundDevicesArrivingAndGoing) {
  Child client = StartClient();
  Child vantor = StartVantor();
  ASSERT_TRUE(WaitReady(vantor));
  const std::string add = "<CMainDlg::OnDevicNotify>:AM_KSCATEGORY_AUDIO Add,DeviceId is ";
  const std::string remove = "<CMainDlg::OnDevicNotify>:AM_KSCATEGORY_AUDIO remove,DeviceId is ";
  struct Case {
    const char* module;
    const char* name;
  } cases[] = {{"module-null-sink sink_name=plug_sink", "plug_sink"},
               {"module-null-source source_name=plug_mic", "plug_mic"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      pulse_probe::Module plugged(c.module);
      ASSERT_FALSE(plugged.index.empty());
      EXPECT_TRUE(
          testsupport::Eventually([&] { return Count(Log(), add + c.name + "\n") == 1; }, 30s));
    }
    EXPECT_TRUE(
        testsupport::Eventually([&] { return Count(Log(), remove + c.name + "\n") == 1; }, 30s));
  }
  const std::string log = Log();
  EXPECT_EQ(Count(log, "AM_KSCATEGORY_AUDIO Add"), 2u) << log;
  EXPECT_EQ(Count(log, "AM_KSCATEGORY_AUDIO remove"), 2u) << log;
  EXPECT_FALSE(vantor.Wait(0ms));
}

TEST_F(VantorProgram, SecondStartEndsAtOnceWithZero) {
  Child client = StartClient();
  Child first = StartVantor();
  ASSERT_TRUE(WaitReady(first));
  Child second = StartVantor();
  ASSERT_TRUE(second.Wait(30s));
  EXPECT_EQ(second.ExitCode(), 0);
  EXPECT_FALSE(first.Wait(0ms));                                     // the first copy runs on
  EXPECT_EQ(Count(Log(), "<CMainDlg::OnInitDialog>:InitCtrl"), 1u);  // the second built nothing
}

// Timer 4 closes the program within about 2 s of the classroom client's end, also when it was
// started without one.
TEST_F(VantorProgram, ClosesAfterTheClassroomClientEnds) {
  struct Case {
    const char* what;
    bool clientRuns;
  } cases[] = {{"started without a client", false}, {"client ends while it runs", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "TavrixData");
    Child client;
    if (c.clientRuns) client = StartClient();
    Child vantor = StartVantor();
    ASSERT_TRUE(WaitReady(vantor));
    if (c.clientRuns) {
      EXPECT_FALSE(vantor.Wait(2500ms)) << "closed while the client still ran";
      kill(client.pid, SIGTERM);
      ASSERT_TRUE(client.Wait(30s));
    }
    // The watchdog's tick is 2 s; the bound only keeps a hung program from hanging the test.
    ASSERT_TRUE(vantor.Wait(30s));
    EXPECT_EQ(vantor.ExitCode(), 0);
    EXPECT_EQ(Count(Log(), "<CMainDlg::OnCloseExe>"), 1u);
  }
}

TEST_F(VantorProgram, CrashWritesTheDumpUnderItsName) {
#ifdef TAVRIX_SANITIZED
  GTEST_SKIP() << "the sanitizer keeps the fault signals to itself";
#endif
  Child client = StartClient();
  Child vantor = StartVantor();
  ASSERT_TRUE(WaitReady(vantor));
  long long before = time(nullptr);
  kill(vantor.pid, SIGSEGV);
  ASSERT_TRUE(vantor.Wait(30s));
  long long after = time(nullptr);
  EXPECT_TRUE(WIFSIGNALED(vantor.status));
  std::vector<std::string> dumps;
  for (const auto& e : fs::directory_iterator(root_ / "TavrixData/dmp")) {
    dumps.push_back(e.path().filename().string());
    EXPECT_GT(fs::file_size(e.path()), 0u);
  }
  ASSERT_EQ(dumps.size(), 1u);
  bool named = false;
  for (long long t = before; t <= after; ++t)
    named |= dumps[0] == platform::CrashDumpFileName("D_DMP_", t, ".dmp");
  EXPECT_TRUE(named) << dumps[0];
  EXPECT_EQ(dumps[0].size(), std::string("D_DMP_20240305090702.dmp").size());
}

// Dumps of earlier crashes are bounded: the program keeps the newest few when it starts.
TEST_F(VantorProgram, KeepsOnlyTheNewestCrashDumps) {
  const fs::path dmp = root_ / "TavrixData/dmp";
  fs::create_directories(dmp);
  for (int i = 10; i < 20; ++i)
    std::ofstream(dmp / ("D_DMP_202401011010" + std::to_string(i) + ".dmp")) << "dump";
  std::ofstream(root_ / "elsewhere.dmp") << "not ours";
  fs::create_symlink(root_ / "elsewhere.dmp", dmp / "D_DMP_20000101000000.dmp");
  std::ofstream(dmp / "T_DMP_20240101101010_2.2.3.dmp") << "the addon's";
  Child client = StartClient();
  Child vantor = StartVantor();
  ASSERT_TRUE(WaitReady(vantor));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dmp)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  const std::vector<std::string> expected = {
      "D_DMP_20000101000000.dmp",  // a link is no dump of ours: left alone
      "D_DMP_20240101101015.dmp", "D_DMP_20240101101016.dmp", "D_DMP_20240101101017.dmp",
      "D_DMP_20240101101018.dmp", "D_DMP_20240101101019.dmp", "T_DMP_20240101101010_2.2.3.dmp"};
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(fs::exists(root_ / "elsewhere.dmp"));
}

// Named by "qvrtc.json" beside the program, the selection service gives the media-server list;
// the program measures it and sends it once on the link, then leaves the service.
TEST_F(VantorProgram, SendsTheMeasuredServerListOnceOnTheLink) {
  const std::string ca = testsupport::TestCaDir();
  testsupport::DevcloudGrs grs;
  ASSERT_TRUE(grs.Start(ca + "/server.pem", ca + "/server-key.pem"));
  uint16_t linkPort = 0;
  const int listenFd = linktest::ListenLoopback(linkPort);
  ASSERT_GE(listenFd, 0);
  std::ofstream(root_ / "settings.json")
      << "{\"clientProcessName\":\"" << clientName_ << "\",\"linkPort\":" << linkPort
      << ",\"caBundle\":\"" << ca << "/ca.pem\"}";
  const fs::path program = root_ / "program";
  fs::create_directories(program);
  fs::copy_file(VANTOR_BIN, program / "Vantor");
  const std::string grsUrl = "wss://127.0.0.1:" + std::to_string(grs.port());
  std::ofstream(program / "qvrtc.json") << "{\"grs\":{\"url\":\"" << grsUrl << "\"}}";

  Child client = StartClient();
  Child vantor = StartVantor((program / "Vantor").string());
  const int peer = linktest::AcceptOne(listenFd, 60000);
  ASSERT_GE(peer, 0);
  std::string list;
  for (int i = 0; i < 2 && list.empty(); ++i) {
    std::string text;
    ASSERT_EQ(linktest::ReadFrameFd(peer, text, 60000), locallink::ReadStatus::kText) << Log();
    if (text.find("\"MsgType\":\"GrsServerList\"") != std::string::npos) list = text;
  }
  ASSERT_FALSE(list.empty());
  Json::Value msg;
  ASSERT_TRUE(platform::ParseJson(list, msg)) << list;
  ASSERT_EQ(msg["nodePerf"].size(), 1u) << list;
  EXPECT_EQ(msg["nodePerf"][0]["url"].asString(),
            "https://127.0.0.1:" + std::to_string(grs.port()));
  EXPECT_GT(msg["nodePerf"][0]["delay"].asDouble(), 0);

  ASSERT_TRUE(grs.WaitLine(
      [](const std::string& l) { return l.find("\"event\":\"disconnect\"") != std::string::npos; },
      nullptr, 60000));
  testsupport::Eventually(
      [&] { return Log().find("CMainDlg::OnServerListResult") != std::string::npos; }, 30s);
  EXPECT_EQ(Count(Log(), "CMainDlg::OnServerListResult"), 1u);
  EXPECT_FALSE(linktest::Readable(peer, 0)) << "more on the link";
  EXPECT_EQ(Count(Log(), "\"MsgType\":\"GrsServerList\""), 1u);
  ::close(peer);
  ::close(listenFd);
}

// However the classroom client ends, the program follows within a bound: neither the notice of
// a failed upload that nobody answers nor an upload waiting for a slow server holds it.
TEST_F(VantorProgram, EndsWithTheClientWhateverItIsDoing) {
  http_testing::TestEnvironment env;  // this process's settings, for the server's control
  http_testing::HttpsServices server;
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.SetBehaviour("uploadRecord", 200, 600000));  // answers after 10 minutes
  struct Case {
    const char* what;
    std::string host;
    bool reachesServer;
  } cases[] = {
      // Not a configured service: the upload fails at once and its notice stays up.
      {"a failed upload's notice is open", "https://elsewhere.example.test", false},
      {"an upload waits for a slow server", server.BaseUrl(), true},
  };
  int uploads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "TavrixData");
    fs::create_directories(root_ / "TavrixData");
    std::ofstream(root_ / "TavrixData/lesson9.mp4") << std::string(256 << 10, 'r');
    uint16_t linkPort = 0;
    const int listenFd = linktest::ListenLoopback(linkPort);
    ASSERT_GE(listenFd, 0);
    std::ofstream(root_ / "settings.json")
        << "{\"clientProcessName\":\"" << clientName_ << "\",\"linkPort\":" << linkPort
        << ",\"caBundle\":\"" << testsupport::TestCaDir() << "/ca.pem\",\"chatBaseUrl\":\""
        << server.BaseUrl() << "\"}";

    Child client = StartClient();
    Child vantor = StartVantor();
    const int peer = linktest::AcceptOne(listenFd, 60000);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(WaitReady(vantor)) << Log();
    linktest::SendBytes(
        peer, linktest::Frame(R"({"MsgType":"uploadFile","userName":"pupil","HostUrl":")" + c.host +
                              R"(","lessonId":"lesson9"})"));
    if (c.reachesServer) {
      // The whole form is at the server; the transfer now waits for the answer.
      ASSERT_TRUE(server.WaitFor("uploadRecord", ++uploads, 60000)) << Log();
    } else {
      ASSERT_TRUE(testsupport::Eventually(
          [&] {
            return Log().find("<CMainDlg::OnUploadProgress>: upload failed: fail to server") !=
                   std::string::npos;
          },
          30s))
          << Log();
    }

    kill(client.pid, SIGTERM);
    ASSERT_TRUE(client.Wait(30s));
    // The watchdog's tick is 2 s; the bound only keeps a held program from hanging the test.
    ASSERT_TRUE(vantor.Wait(60s)) << Log();
    EXPECT_EQ(vantor.ExitCode(), 0);
    EXPECT_EQ(Count(Log(), "<CMainDlg::OnCloseExe>"), 1u);
    ::close(peer);
    ::close(listenFd);
  }
}
