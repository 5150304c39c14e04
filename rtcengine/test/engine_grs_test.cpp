// Server selection against the npm socket.io service of devcloud/grs.js over wss, with the
// room then joined on devcloud's signalling server: the decided one, or the host's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine_fixture.h"
#include "engine_internal.h"
#include "engine_test_access.h"
#include "log_mgr.h"
#include "peerconnection/peerconnection_testing.h"
#include "platform/settings.h"
#include "qvlibwebsocket/qvlibwebsocket_testing.h"
#include "test_host.h"
#include "testing/devcloud_signalling.h"

namespace {

using namespace qvrtc;
using namespace std::chrono_literals;
namespace pct = peerconnection_testing;
namespace wst = qvlibwebsocket_testing;
using qvrtc_test::HostEvent;
using testsupport::DevcloudGrs;
using testsupport::DevcloudSignalling;

const std::string kCaDir = std::string(QVRTC_TEST_BUILD_DIR) + "/test-ca";
const char kKey[] = "Qv7Grs1";
const unsigned kUid = 900000001;

bool HasLine(testsupport::DevcloudCommandServer& s, const std::string& text, int ms = 5000) {
  return s.WaitLine([&](const std::string& l) { return l.find(text) != std::string::npos; },
                    nullptr, ms);
}
int CountLines(testsupport::DevcloudCommandServer& s, const std::string& text) {
  int n = 0;
  for (const auto& l : s.Lines()) n += l.find(text) != std::string::npos;
  return n;
}

class GrsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvrtc-grs-XXXXXX";
    appdata_ = mkdtemp(tmpl);
    mkdir((appdata_ + "/TavrixData").c_str(), 0755);
    setenv("APPDATA", appdata_.c_str(), 1);
    WriteSettings(10000);
    LogMgr::GetInstance()->ResetForTesting();
    pct::Reset();
    pct::ForceSimulatedDevices(true);
    wst::Reset();
    wst::SetCaFile(kCaDir + "/ca.pem");
    ASSERT_TRUE(hostServer_.Start(kCaDir + "/server.pem", kCaDir + "/server-key.pem"));
    ASSERT_TRUE(decided_.Start(kCaDir + "/server.pem", kCaDir + "/server-key.pem"));
  }
  void TearDown() override {
    if (engine_) {
      engine_->leaveRoom();
      engine_->unInitModule();
      engine_->unInitEngine();
      engine_.reset();
    }
    grs_.Stop();
    hostServer_.Stop();
    decided_.Stop();
    LogMgr::GetInstance()->ResetForTesting();
    unsetenv("TAVRIX_SETTINGS");
    std::string cmd = "rm -rf '" + appdata_ + "'";
    (void)!system(cmd.c_str());
  }
  // The deployment settings the engine reads: the test CA, the key, the decision bound.
  void WriteSettings(int decisionTimeoutMs) {
    std::ofstream(appdata_ + "/settings.json")
        << "{\"caBundle\":\"" << kCaDir << "/ca.pem\",\"grsKey\":\"" << kKey
        << "\",\"grsDecisionTimeoutMs\":" << decisionTimeoutMs << "}";
    setenv("TAVRIX_SETTINGS", (appdata_ + "/settings.json").c_str(), 1);
    platform::ReloadSettingsForTesting();
  }
  void StartGrs(const std::string& cert = "server") {
    ASSERT_TRUE(grs_.Start(kCaDir + "/" + cert + ".pem", kCaDir + "/" + cert + "-key.pem",
                           {"--decision", decided_.url(), "--grs-key", kKey}));
  }
  std::string GrsUrl() const { return "wss://127.0.0.1:" + std::to_string(grs_.port()); }
  // A fresh engine (one selection per engine) with two measured nodes.
  void MakeEngine(const std::string& grsUrl) {
    engine_ = std::make_unique<CQvRtcEngineInternal>();
    Peek(*engine_).setPeerStopWaitMs(2000);
    engine_->setGrsUrl(grsUrl.c_str());
    engine_->setCallback(&host_, &host_.observer);
    ASSERT_TRUE(engine_->initEngine());
    ASSERT_TRUE(engine_->initModule());
    QVRTC::NodePerf nodes[2] = {};
    snprintf(nodes[0].url, sizeof nodes[0].url, "https://node-a.example:443");
    nodes[0].delay = 12.5;
    std::memset(nodes[1].url, 'n', sizeof nodes[1].url);  // fills its field, no NUL
    nodes[1].delay = 40;
    ASSERT_TRUE(engine_->setNetworkNodePerfList(nodes, 2));
  }
  bool Join(const char* room = "lesson-1") {
    return engine_->joinRoom(hostServer_.url().c_str(), "https", room, 1,
                             std::to_string(kUid).c_str(), kUid, 2, 45, "linux", "5.2.0", "b-7");
  }
  bool Reported(const std::string& name, const std::string& para = "") {
    for (const auto& r : Peek(*engine_).reports().Snapshot())
      if (r.eventName == name && (para.empty() || r.para.find(para) != std::string::npos))
        return true;
    return false;
  }
  std::string Log() {
    std::ifstream in(appdata_ + "/TavrixData/log/qvrtc.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<int> ErrorCodes() {
    std::vector<int> codes;
    for (const auto& e : host_.Events())
      if (e.name == "onError") codes.push_back(e.code);
    return codes;
  }

  std::string appdata_;
  DevcloudSignalling hostServer_, decided_;
  DevcloudGrs grs_;
  qvrtc_test::TestHost host_;
  std::unique_ptr<CQvRtcEngineInternal> engine_;
};

TEST_F(GrsTest, TheWholeSelectionThenTheDecidedServer) {
  StartGrs();
  MakeEngine(GrsUrl());
  QVRTC::NodePerf again[2] = {};
  snprintf(again[0].url, sizeof again[0].url, "https://node-a.example:443");
  again[0].delay = 12.5;
  std::memset(again[1].url, 'n', sizeof again[1].url);
  again[1].delay = 40;
  EXPECT_FALSE(engine_->setNetworkNodePerfList(again, 0));  // nothing added
  EXPECT_FALSE(engine_->setNetworkNodePerfList(nullptr, 2));
  ASSERT_TRUE(engine_->setNetworkNodePerfList(again, 2));
  ASSERT_TRUE(Join());
  EXPECT_TRUE(Reported("beginOpenConnectionToGrs"));
  EXPECT_TRUE(Reported("endOpenConnectionToGrs"));
  HostEvent joined;
  ASSERT_TRUE(host_.WaitFor("onJoinRoom", &joined));
  EXPECT_EQ(joined.text, "lesson-1");

  // What travelled: the misspelt member, the key, the measured nodes with jitter and loss 0.
  EXPECT_TRUE(HasLine(grs_,
                      "{\"event\":\"token\",\"payload\":{\"clientVerion\":\"5.2.0\","
                      "\"duration\":45,\"key\":\"Qv7Grs1\",\"lessonId\":\"lesson-1\","
                      "\"role\":\"student\",\"uid\":900000001}}"));
  // Both lists handed over (the same two nodes twice) travel, in order.
  const std::string two =
      "{\"delay\":12.5,\"jitter\":0,\"lostRate\":0,\"url\":\"https://node-a.example:443\"},"
      "{\"delay\":40,\"jitter\":0,\"lostRate\":0,\"url\":\"" +
      std::string(256, 'n') + "\"}";
  EXPECT_TRUE(HasLine(
      grs_, "{\"event\":\"sendTestResult\",\"payload\":{\"servers\":[" + two + "," + two + "]}}"));
  // The room was joined on the decided server, and the selection session then closed.
  EXPECT_TRUE(HasLine(decided_, "\"event\":\"token\""));
  EXPECT_EQ(CountLines(hostServer_, "\"event\":\"token\""), 0);
  EXPECT_TRUE(Reported("byGrsDecision"));
  EXPECT_TRUE(HasLine(grs_, "\"event\":\"disconnect\""));
  EXPECT_TRUE(Reported("disConnectToGrs"));
  EXPECT_EQ(Log().find(kKey), std::string::npos);
  EXPECT_TRUE(ErrorCodes().empty());

  // One selection per engine.
  EXPECT_FALSE(Peek(*engine_).netPerf().OpenConnection(GrsUrl()));
  EXPECT_NE(Log().find("m_grsReqireState != grsReqireState::grs_unReqire"), std::string::npos);

  // The next lesson uses the cached decision without a new session.
  ASSERT_TRUE(engine_->leaveRoom());
  ASSERT_TRUE(Join("lesson-2"));
  EXPECT_TRUE(Reported("useCacheUrl"));
  EXPECT_TRUE(host_.WaitCount("onJoinRoom", 2));
  EXPECT_EQ(CountLines(decided_, "\"event\":\"token\""), 2);
  EXPECT_EQ(CountLines(grs_, "\"event\":\"connect\""), 1);
}

TEST_F(GrsTest, FailedOrMissingDecisionsJoinThroughTheHostsServer) {
  // Long enough for any answer to come first (connecting included, on a loaded machine), short
  // enough for a quick test.
  WriteSettings(3000);
  StartGrs();
  struct Case {
    const char* what;
    const char* set;         // grs.js switches
    std::vector<int> codes;  // host errors
    const char* report;      // a log line that names the failure or the fallback
  } cases[] = {
      {"token refused",
       R"({"cmd":"set","tokenAck":"fail"})",
       {40},
       "socketReturnOnAuthentication:token refused"},
      {"results refused",
       R"({"cmd":"set","resultAck":"fail"})",
       {43},
       "socketReturnOnSendTestResult:sendTestResult refused"},
      {"acknowledged in another form",
       R"({"cmd":"set","tokenAck":"number"})",
       {},
       "No decision from GRS in time"},
      {"never decided", R"({"cmd":"set","decision":null})", {}, "No decision from GRS in time"},
      {"empty decision", R"({"cmd":"set","decision":""})", {}, "Decision url is EMPTY"},
      {"decision without a url",
       R"({"cmd":"set","decisionForm":"noUrl"})",
       {},
       "Decision url is EMPTY"},
      // A decision pushed before the token is acknowledged is not taken.
      {"decision before authentication",
       R"({"cmd":"set","decisionEarly":true,"tokenAck":"none"})",
       {},
       "No decision from GRS in time"},
  };
  const std::string reset =
      R"({"cmd":"set","tokenAck":"ok","resultAck":"ok","decisionForm":"object","decisionEarly":false,"decision":")" +
      decided_.url() + "\"}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(grs_.Command(reset));
    ASSERT_TRUE(grs_.Command(c.set));
    const int hostTokens = CountLines(hostServer_, "\"event\":\"token\"");
    host_.Clear();
    MakeEngine(GrsUrl());
    ASSERT_TRUE(Join());
    ASSERT_TRUE(host_.WaitFor("onJoinRoom", nullptr, 10000));
    EXPECT_EQ(CountLines(hostServer_, "\"event\":\"token\""), hostTokens + 1);
    EXPECT_EQ(ErrorCodes(), c.codes);
    EXPECT_NE(Log().find(c.report), std::string::npos);
    // The joined room closed the selection session.
    EXPECT_TRUE(grs_.WaitLine(
        [&](const std::string& l) {
          return l.find("\"event\":\"disconnect\"") != std::string::npos;
        },
        nullptr, 5000, 0));
    engine_->leaveRoom();
    engine_->unInitModule();
    engine_->unInitEngine();
    engine_.reset();
  }
  EXPECT_EQ(CountLines(decided_, "\"event\":\"token\""), 0);
}

TEST_F(GrsTest, UnreachableOrUntrustedServiceRetriesThenFallsBack) {
  // A wrong-host certificate, and a port nobody listens on.
  StartGrs("wrong-host");
  const std::string wrongHost = GrsUrl();
  DevcloudGrs gone;
  ASSERT_TRUE(gone.Start(kCaDir + "/server.pem", kCaDir + "/server-key.pem"));
  const std::string unreachable = "wss://127.0.0.1:" + std::to_string(gone.port());
  gone.Stop();
  for (const std::string& url : {wrongHost, unreachable}) {
    SCOPED_TRACE(url);
    host_.Clear();
    MakeEngine(url);
    ASSERT_TRUE(Join());
    // Three reconnection attempts (500 ms growing to 1000 ms), then the connection fails.
    ASSERT_TRUE(host_.WaitFor("onJoinRoom", nullptr, 8000));
    EXPECT_EQ(ErrorCodes(), (std::vector<int>{39, 39, 39, 41}));
    EXPECT_TRUE(Reported("errorInfo", "Communication error with GRS"));
    EXPECT_NE(Log().find("CNetPerfInternalSesson::on_connection_failed"), std::string::npos);
    engine_->leaveRoom();
    engine_->unInitModule();
    engine_->unInitEngine();
    engine_.reset();
  }
  EXPECT_FALSE(HasLine(grs_, "\"event\":\"connect\"", 0));
}

TEST_F(GrsTest, LeavingWhileTheSelectionRunsCallsTheJoinOff) {
  // The bound covers connecting too: long enough for a loaded machine to get the token sent.
  WriteSettings(2000);
  StartGrs();
  ASSERT_TRUE(grs_.Command(R"({"cmd":"set","tokenAck":"none"})"));
  MakeEngine(GrsUrl());
  ASSERT_TRUE(Join());
  ASSERT_TRUE(HasLine(grs_, "\"event\":\"token\""));
  EXPECT_FALSE(Join("other"));  // one join at a time
  EXPECT_TRUE(engine_->leaveRoom());
  EXPECT_TRUE(HasLine(grs_, "\"event\":\"disconnect\""));
  // Past the decision bound: nothing joins.
  std::this_thread::sleep_for(2200ms);
  EXPECT_EQ(host_.CountOf("onJoinRoom"), 0);
  EXPECT_EQ(Peek(*engine_).clientState(), client_leaved);
  // The next lesson joins through the host's server (no decision was cached).
  ASSERT_TRUE(Join("lesson-2"));
  EXPECT_TRUE(host_.WaitFor("onJoinRoom"));
  EXPECT_TRUE(Reported("errorInfo", "Local cache url is EMPTY"));
  EXPECT_EQ(CountLines(grs_, "\"event\":\"connect\""), 1);
}

// An address whose connections are taken by the kernel and never answered: the TLS handshake
// of every attempt waits for nothing.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd_, 64) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The decision bound covers the connection too: a service that never opens gives the join
// through the host's server once the bound has passed, not after the reconnection attempts.
TEST_F(GrsTest, AServiceThatNeverOpensIsBoundedByTheDecisionTime) {
  WriteSettings(1500);
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  MakeEngine("wss://127.0.0.1:" + std::to_string(silent.port()));
  ASSERT_TRUE(Join());
  // The reconnection attempts alone would take far longer (each waits 5 s for the opening).
  ASSERT_TRUE(host_.WaitFor("onJoinRoom", nullptr, 8000));
  EXPECT_TRUE(Reported("errorInfo", "No decision from GRS in time"));
  EXPECT_NE(Log().find("no decision within 1500 ms"), std::string::npos);
  for (int code : ErrorCodes()) EXPECT_NE(code, 41);  // the join did not wait for the failure
  EXPECT_EQ(CountLines(decided_, "\"event\":\"token\""), 0);
}

// A leave between the selection's answer and the room connection: the leave succeeds and the
// join does not go ahead after it. The hold stops the join worker right where the answer has
// been taken over.
TEST_F(GrsTest, ALeaveRightAfterTheDecisionEndsTheJoin) {
  StartGrs();
  MakeEngine(GrsUrl());
  qvrtc_test::JoinHold hold;
  hold.Install(*engine_);
  ASSERT_TRUE(Join());
  ASSERT_TRUE(hold.WaitHeld());
  EXPECT_TRUE(engine_->leaveRoom());
  EXPECT_EQ(Peek(*engine_).clientState(), client_leaved);
  hold.Release();
  // The leave ended the held join's token request before it started: no token, no connection,
  // no join, no error for the host.
  EXPECT_TRUE(Eventually([&] {
    return Log().find("m_strRoomToken is empty, m_pWebSocket->getToken failed!") !=
           std::string::npos;
  }));
  EXPECT_FALSE(decided_.WaitLine(
      [](const std::string& l) { return l.find("\"event\":\"open\"") != std::string::npos; },
      nullptr, 300));
  EXPECT_EQ(host_.CountOf("onJoinRoom"), 0);
  EXPECT_EQ(host_.CountOf("onError"), 0);
  EXPECT_EQ(Peek(*engine_).clientState(), client_leaved);
  // The next lesson joins (through the decision the selection made).
  Peek(*engine_).setJoinClaimedHold(nullptr);
  ASSERT_TRUE(Join("lesson-2"));
  EXPECT_TRUE(host_.WaitFor("onJoinRoom"));
}

}  // namespace
