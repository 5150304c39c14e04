// A scripted link session: a stand-in addon server on loopback drives the real window through
// its link client, with the stand-in recorder plug-in, devcloud's HTTPS services and a stand-in
// classroom client process that "Close" has to end.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "clipwell/clipwell.h"
#include "ui/main_dlg.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "qvlibnetperf/qvlibnetperf_testing.h"
#include "test_support.h"
#include "testing/devcloud_signalling.h"
#include "testing/temp_dir.h"
#include "testing/https_services.h"
#include "testing/link_sockets.h"
#include "common/log.h"

namespace fs = std::filesystem;

namespace {
// Points the settings at this session's link port and classroom client name.
void UseSettings(uint16_t port, const std::string& clientName) {
  UpdateTestSettings([&](Json::Value& settings) {
    settings["linkPort"] = port;
    settings["clientProcessName"] = clientName;
  });
}

template <class T>
T Fake(const char* name) {
  void* module = dlopen(FAKE_CLIPWELL_PATH, RTLD_NOW | RTLD_NOLOAD);
  return module ? reinterpret_cast<T>(dlsym(module, name)) : nullptr;
}

struct LinkSession : testing::Test {
  http_testing::HttpsServices server;
  uint16_t port = 0;
  int listenFd = -1, peer = -1;
  pid_t client = -1;
  // Unique to this test process: a client of another test run is never taken for ours.
  std::string clientName = "StandIn" + std::to_string(::getpid());
  std::unique_ptr<CMainDlg> dlg;

  void SetUp() override {
    ASSERT_TRUE(server.Started());
    listenFd = linktest::ListenLoopback(port);
    ASSERT_GE(listenFd, 0);
    UseSettings(port, clientName);
  }
  void TearDown() override {
    dlg.reset();
    if (peer >= 0) ::close(peer);
    if (listenFd >= 0) ::close(listenFd);
    if (client > 0) {
      platform::TerminateProcess(client);
      WaitFor([&] { return platform::ReapChild(client); });
    }
  }
  // A classroom client: a copy of sleep under the configured name.
  void StartClient() {
    const std::string path = std::string(getenv("APPDATA")) + "/" + clientName;
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all);
    client = platform::SpawnProcess(path, {"60"});
    ASSERT_GT(client, 0);
    ASSERT_TRUE(WaitFor([&] { return OpenClientProcess().pid() == client; }, 3000));
  }
  // `programDir`: the window's program folder (where it reads "qvrtc.json"); empty: its own.
  void OpenWindow(const std::string& programDir = "") {
    dlg = std::make_unique<CMainDlg>();
    if (!programDir.empty()) dlg->programDir = programDir + "/";
    dlg->services.chatBaseUrl = dlg->services.actionReportBaseUrl = server.BaseUrl();
    dlg->clipwellPath = FAKE_CLIPWELL_PATH;
    dlg->messageBox = [](const QString&, const QString&) {};
    dlg->Create();
    peer = linktest::AcceptOne(listenFd, 5000);
    ASSERT_GE(peer, 0);
  }
  void Send(const std::string& text) { linktest::SendBytes(peer, linktest::Frame(text)); }
  // The next frame from the window, read while its loop runs.
  std::string Receive() {
    std::string text;
    if (!WaitFor([&] { return linktest::Readable(peer, 0); }, 5000)) return "";
    if (linktest::ReadFrameFd(peer, text, 2000) != locallink::ReadStatus::kText) return "";
    return text;
  }
};
}  // namespace

TEST_F(LinkSession, CommandsRecordingReplyAndCloseThatEndsTheClient) {
  StartClient();
  OpenWindow();
  // The display adapters are reported once the link is up.
  Json::Value display;
  ASSERT_TRUE(platform::ParseJson(Receive(), display));
  EXPECT_EQ(display["MsgType"].asString(), "DisplayCard");
  EXPECT_TRUE(display.isMember("Data"));

  Send(
      R"({"MsgType":"vantor","userId":"13812345678","userName":"李小明","clientVersion":"2.2.1"})");
  ASSERT_TRUE(WaitFor([&] { return dlg->isVisible(); }));

  // "StartRecord": hidden, the plug-in records into the data folder, the reply carries the path.
  Send(R"({"MsgType":"StartRecord","lessonId":"abc"})");
  const std::string dataDir = std::string(getenv("APPDATA")) + "/TavrixData/";
  EXPECT_EQ(Receive(), "{\"FilePath\":\"" + dataDir +
                           "abc.mp4\",\"MsgType\":\"StartRecord\",\"code\":0,\"errMsg\":\"\"}\n");
  EXPECT_FALSE(dlg->isVisible());
  ASSERT_NE(Fake<int (*)()>("FakeCalls"), nullptr);
  EXPECT_EQ(Fake<int (*)()>("FakeCalls")(), 1);
  EXPECT_EQ(std::string(Fake<const char* (*)()>("FakePath")()), dataDir + "abc.mp4");
  // A lesson id that is no plain file name records nothing.
  Send(R"({"MsgType":"StartRecord","lessonId":"../../etc/x"})");
  Json::Value refused;
  ASSERT_TRUE(platform::ParseJson(Receive(), refused));
  EXPECT_EQ(refused["code"].asInt(), -1);
  EXPECT_EQ(refused["FilePath"].asString(), "");
  EXPECT_EQ(Fake<int (*)()>("FakeCalls")(), 1);

  // The plug-in gives the recording up (a full disk): the client gets a failed "StartRecord"
  // reply for the same file, once.
  ASSERT_NE(Fake<void (*)(int)>("FakeSetFailed"), nullptr);
  Fake<void (*)(int)>("FakeSetFailed")(CLIPWELL_WRITE_FAILED);
  EXPECT_EQ(
      Receive(),
      "{\"FilePath\":\"" + dataDir +
          "abc.mp4\",\"MsgType\":\"StartRecord\",\"code\":-1,\"errMsg\":\"mp4文件写入失败！\"}\n");
  // The watch is over: further ticks look no more, and nothing more is sent.
  EXPECT_FALSE(dlg->KillTimer(TIMER_RECORD_WATCH));
  for (int tick = 0; tick < 2; ++tick)
    SendMessage(dlg->m_hWnd(), platform::WM_TIMER, TIMER_RECORD_WATCH);
  EXPECT_FALSE(linktest::Readable(peer, 0)) << "reported once";
  Fake<void (*)(int)>("FakeSetFailed")(0);

  Send(R"({"MsgType":"StopRecord"})");
  ASSERT_TRUE(WaitFor([&] { return Fake<int (*)()>("FakeStops")() == 1; }));
  EXPECT_FALSE(Fake<bool (*)()>("FakeLastAbort")());

  Send(R"({"MsgType":"UpdateSpeakerVolume"})");
  EXPECT_TRUE(WaitFor(
      [&] { return SOUI::GetWindowText(dlg->FindChildByName("text_speaker_level")) == "49"; }));
  EXPECT_EQ(dlg->SpeakerVolume(), 127);

  // "uploadFile": the recording of that lesson goes to the service, the password stays here.
  std::ofstream(dataDir + "abc.mp4") << "recorded bytes";
  Send(
      "{\"MsgType\":\"uploadFile\",\"userName\":\"pupil\",\"userPsw\":\"s3cret-pw\",\"HostUrl\":"
      "\"" +
      server.BaseUrl() + "\",\"lessonId\":\"abc\"}");
  ASSERT_TRUE(WaitFor([&] { return server.Received("uploadRecord").size() == 1; }, 10000))
      << ReadTextFile(GetLogPath());
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(dataDir + "abc.mp4"); }, 5000));
  Json::Value upload = server.Received("uploadRecord")[0];
  EXPECT_EQ(upload["parts"][0]["filename"].asString(), "abc.mp4");
  EXPECT_EQ(upload["parts"][0]["text"].asString(), "recorded bytes");
  EXPECT_EQ(platform::ToCompactJson(upload).find("s3cret-pw"), std::string::npos);

  Send(R"({"MsgType":"vantor","userId":"13812345678"})");
  ASSERT_TRUE(WaitFor([&] { return dlg->isVisible(); }));
  Send(R"({"MsgType":"hide"})");
  ASSERT_TRUE(WaitFor([&] { return !dlg->isVisible(); }));

  // "Close" while the classroom client keeps running: after about 3.2 s it is ended, the
  // abnormal end is reported and the program closes.
  const int64_t closeAt = platform::SteadyMs();
  Send(R"({"MsgType":"Close"})");
  ASSERT_TRUE(WaitFor([&] { return dlg->Destroyed(); }, 10000));
  EXPECT_GE(platform::SteadyMs() - closeAt, 3100);
  EXPECT_TRUE(dlg->ClientKilled());
  EXPECT_TRUE(WaitFor([&] { return platform::ReapChild(client); }, 3000));
  client = -1;
  ASSERT_TRUE(server.WaitFor("actionData", 1, 5000));
  Json::Value report;
  ASSERT_TRUE(
      platform::ParseJson(server.Received("actionData")[0]["query"]["logInfo"].asString(), report));
  EXPECT_EQ(report["action"].asString(), "ProgramAbnormal");
  EXPECT_EQ(report["uid"].asString(), "345678");
  EXPECT_EQ(report["ClientVer"].asString(), "2.2.1");
  EXPECT_FALSE(report["accId"].asString().empty());

  vantor_log::ResetForTesting();
  const std::string log = ReadTextFile(GetLogPath());
  EXPECT_EQ(log.find("s3cret-pw"), std::string::npos);
  EXPECT_NE(log.find("<CMainDlg::CheckProcessThread> Non-norma exit"), std::string::npos);
}

TEST_F(LinkSession, CloseAfterTheClientEndedReportsNothing) {
  OpenWindow();
  dlg->KillTimer(TIMER_CLIENT_WATCH);  // the client is already gone; "Close" must notice it
  Receive();                           // "DisplayCard"
  Send(R"({"MsgType":"Close"})");
  Send(R"({"MsgType":"Close"})");  // a second one while the first one's check runs
  ASSERT_TRUE(WaitFor([&] { return dlg->Destroyed(); }, 5000));
  EXPECT_FALSE(dlg->ClientKilled());
  vantor_log::ResetForTesting();
  const std::string log = ReadTextFile(GetLogPath());
  EXPECT_NE(log.find("<CMainDlg::CheckProcessThread> normal exit"), std::string::npos);
  EXPECT_EQ(server.Received("actionData").size(), 0u);
}

namespace {
// The log so far.
std::string VantorLog() {
  vantor_log::ResetForTesting();
  return ReadTextFile(GetLogPath());
}
int CountLines(testsupport::DevcloudCommandServer& s, const std::string& what) {
  int n = 0;
  for (const auto& l : s.Lines()) n += l.find(what) != std::string::npos;
  return n;
}
}  // namespace

TEST(GrsAddress, ReadFromQvrtcJsonInTheProgramFolder) {
  struct Case {
    const char* what;
    const char* file;  // nullptr: no file
    bool found;
    const char* url;
  } cases[] = {
      {"grs object with a url text", R"({"grs":{"url":"wss://grs.example:8443"},"other":1})", true,
       "wss://grs.example:8443"},
      {"comments are allowed", "// service\n{\"grs\":{\"url\":\"wss://a:1\" /* test */}}", true,
       "wss://a:1"},
      {"grs is not an object", R"({"grs":"wss://grs.example:8443"})", false, ""},
      {"url is not a text", R"({"grs":{"url":["wss://grs.example:8443"]}})", false, ""},
      {"no url", R"({"grs":{"address":"wss://grs.example:8443"}})", false, ""},
      {"root is not an object", R"(["grs"])", false, ""},
      {"bad JSON", R"({"grs":{"url":"wss://grs.example:8443")", false, ""},
      {"no file", nullptr, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    if (c.file) testsupport::WriteFile(dir / "qvrtc.json", c.file);
    CMainDlg dlg;
    dlg.programDir = dir.path() + "/";
    std::string url;
    EXPECT_EQ(dlg.ReadGrsUrl(url), c.found);
    if (c.found) {
      EXPECT_EQ(url, c.url);
    }
  }
}

// The window fetches the server list once per start when "qvrtc.json" names the service, sends it
// on the link unchanged and ends the session; without a usable address it never connects.
TEST_F(LinkSession, ServerListFromTheSelectionServiceIsSentOnceThenTheSessionEnds) {
  const std::string caDir = testsupport::TestCaDir();
  testsupport::DevcloudGrs grs;
  ASSERT_TRUE(
      grs.Start(caDir + "/server.pem", caDir + "/server-key.pem", {"--servers", server.BaseUrl()}));
  const std::string grsUrl = "wss://127.0.0.1:" + std::to_string(grs.port());

  // Addresses in the wrong shape first: these windows never reach the service.
  for (const char* file : {"{\"grs\":\"URL\"}", "{\"grs\":{\"url\":[\"URL\"]}}", "{\"grs\":"}) {
    std::string text = file;
    if (auto at = text.find("URL"); at != std::string::npos) text.replace(at, 3, grsUrl);
    SCOPED_TRACE(text);
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "qvrtc.json", text);
    OpenWindow(dir.path());
    dlg->KillTimer(TIMER_CLIENT_WATCH);
    EXPECT_NE(Receive().find("DisplayCard"), std::string::npos);
    dlg.reset();
    ::close(peer);
    peer = -1;
  }

  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "qvrtc.json", "{\"grs\":{\"url\":\"" + grsUrl + "\"}}");
  OpenWindow(dir.path());
  dlg->KillTimer(TIMER_CLIENT_WATCH);
  // The link carries the display adapters and the list, in whichever order they are ready.
  // (the list takes a TLS connection and the measurement: a longer bound than Receive's)
  std::string list;
  for (int i = 0; i < 2 && list.empty(); ++i) {
    std::string text;
    if (!WaitFor([&] { return linktest::Readable(peer, 0); }, 15000) ||
        linktest::ReadFrameFd(peer, text, 2000) != locallink::ReadStatus::kText)
      break;
    if (text.find("GrsServerList") != std::string::npos) list = text;
  }
  ASSERT_FALSE(list.empty()) << VantorLog();
  Json::Value msg;
  ASSERT_TRUE(platform::ParseJson(list, msg)) << list;
  EXPECT_EQ(msg["MsgType"].asString(), "GrsServerList");
  ASSERT_EQ(msg["nodePerf"].size(), 1u) << list;
  EXPECT_EQ(msg["nodePerf"][0]["url"].asString(), server.BaseUrl());
  EXPECT_GT(msg["nodePerf"][0]["delay"].asDouble(), 0);
  // Exactly the library's text: the tester still holds it.
  netPerf::CQvNetPerfTester* tester = netPerf::CreateNetPerfTester();
  char* held = nullptr;
  ASSERT_EQ(tester->getTestResult(netPerf::kNetPerfServerListMessage, &held), 0);
  EXPECT_EQ(list, held);
  tester->releaseTestResult(&held);
  netPerf::DestroyNetPerfTester(&tester);

  // Then the session is disconnected, and stays so whatever the library reports afterwards.
  ASSERT_TRUE(WaitFor(
      [] { return VantorLog().find("CMainDlg::OnServerListResult") != std::string::npos; }, 5000));
  ASSERT_TRUE(grs.WaitLine([](const std::string& l) {
    return l.find("\"event\":\"disconnect\"") != std::string::npos;
  }));
  qvlibnetperf_testing::Raise(
      [](netPerf::CQvNetPerfSessonEventHandler& h, netPerf::CQvNetPerfSesson* s) {
        h.onConnected(s);  // asks for another list: refused, the session is not connected
        h.onError(s, 1, "raised later");
        h.onDisConnected(s);
      });
  // The refused request is reported last, on the library's thread.
  ASSERT_TRUE(WaitFor(
      [] {
        return VantorLog().find(
                   "CMainDlg::onError tErrType:3  errorInfo: "
                   "CQvNetPerfSesson::requestServerList:not connected") != std::string::npos;
      },
      5000));
  const std::string log = VantorLog();
  EXPECT_NE(log.find("CMainDlg::onError tErrType:1  errorInfo: raised later"), std::string::npos);
  EXPECT_NE(log.find("CMainDlg::onDisConnected"), std::string::npos);
  EXPECT_FALSE(dlg->NetPerfSession()->isConnected());
  EXPECT_FALSE(linktest::Readable(peer, 0)) << "a second message on the link";
  EXPECT_EQ(CountLines(grs, "\"event\":\"connect\""), 1);
  EXPECT_EQ(CountLines(grs, "\"event\":\"serverList\""), 1);
}
