// The network-performance library against devcloud's server-selection service (grs.js) over
// wss with the test CA: the server list with delays measured on real connections, the errors
// it reports, and ending it while it works.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "qvlibnetperf/net_perf.h"
#include "qvlibnetperf/qvlibnetperf_testing.h"
#include "testing/devcloud_signalling.h"
#include "testing/event_recorder.h"
#include "testing/link_sockets.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::DevcloudGrs;

const std::string kCaDir = std::string(QVNETPERF_TEST_BUILD_DIR) + "/test-ca";

// The settings the library reads once: the test CA.
const bool kSettingsWritten = [] {
  static testsupport::TempDir dir;
  testsupport::WriteFile(dir / "settings.json", "{\"caBundle\":\"" + kCaDir + "/ca.pem\"}");
  setenv("TAVRIX_SETTINGS", (dir / "settings.json").c_str(), 1);
  return true;
}();

// Records every event as a text; asks for the list when connected, as the device check does.
class Recorder : public netPerf::CQvNetPerfSessonEventHandler {
 public:
  bool requestOnConnect = true;
  testsupport::EventRecorder events;
  std::atomic<bool> onCallerThread{false};
  std::thread::id caller = std::this_thread::get_id();

  void onConnected(netPerf::CQvNetPerfSesson* s) override {
    Add("connected");
    if (requestOnConnect) s->requestServerList();
  }
  void onDisConnected(netPerf::CQvNetPerfSesson*) override { Add("disconnected"); }
  void onDecisionAddress(netPerf::CQvNetPerfSesson*, const char* url, int type) override {
    Add("decision " + std::string(url) + " " + std::to_string(type));
  }
  void onServerList(netPerf::CQvNetPerfSesson*) override { Add("serverList"); }
  void onAuthenticationSuccess(netPerf::CQvNetPerfSesson*) override { Add("authenticated"); }
  void onSendTestResultSuccess(netPerf::CQvNetPerfSesson*) override { Add("sendTestResult"); }
  void onError(netPerf::CQvNetPerfSesson*, int type, const char* text) override {
    Add("error " + std::to_string(type) + " " + text);
  }
  bool Has(const std::string& prefix, std::chrono::milliseconds limit = 30s) {
    for (auto deadline = std::chrono::steady_clock::now() + limit;;) {
      const auto seen = events.Events();
      for (const auto& e : seen)
        if (e.rfind(prefix, 0) == 0) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      events.WaitFor(seen.size() + 1, 100ms);
    }
  }
  size_t Count(const std::string& prefix) {
    size_t n = 0;
    for (const auto& e : events.Events()) n += e.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  void Add(const std::string& e) {
    if (std::this_thread::get_id() == caller) onCallerThread = true;
    events.Add(e);
  }
};

struct SessionDeleter {
  void operator()(netPerf::CQvNetPerfSesson* s) const { netPerf::DestroyNetPerfSesson(&s); }
};
using SessionPtr = std::unique_ptr<netPerf::CQvNetPerfSesson, SessionDeleter>;

class NetPerf : public ::testing::Test {
 protected:
  void SetUp() override { qvlibnetperf_testing::ClearResults(); }
  void TearDown() override {
    session_.reset();
    EXPECT_EQ(qvlibnetperf_testing::SessionsLive(), 0);
    EXPECT_FALSE(handler_.onCallerThread) << "a handler call ran on the caller's thread";
  }
  void StartGrs(const std::vector<std::string>& extra = {}, const std::string& cert = "server") {
    ASSERT_TRUE(grs_.Start(kCaDir + "/" + cert + ".pem", kCaDir + "/" + cert + "-key.pem", extra));
  }
  std::string GrsUrl() const { return "wss://127.0.0.1:" + std::to_string(grs_.port()); }
  void Connect(const std::string& url) {
    session_.reset(netPerf::CreateNetPerfSesson());
    ASSERT_NE(session_, nullptr);
    session_->setEventHandler(&handler_);
    ASSERT_TRUE(session_->connect(url.c_str()));
  }
  // The tester's text for kind 6, released again.
  std::string Result(int kind = netPerf::kNetPerfServerListMessage) {
    netPerf::CQvNetPerfTester* tester = netPerf::CreateNetPerfTester();
    char* text = reinterpret_cast<char*>(1);
    std::string out;
    if (tester->getTestResult(kind, &text) == 0 && text)
      out = text;
    else
      EXPECT_EQ(text, nullptr);
    tester->releaseTestResult(&text);
    EXPECT_EQ(text, nullptr);
    netPerf::DestroyNetPerfTester(&tester);
    EXPECT_EQ(tester, nullptr);
    return out;
  }
  int GrsLines(const std::string& what) {
    int n = 0;
    for (const auto& l : grs_.Lines()) n += l.find(what) != std::string::npos;
    return n;
  }

  DevcloudGrs grs_;
  Recorder handler_;
  SessionPtr session_;
};

// A loopback port that takes connections, and one that refuses them.
struct Servers {
  uint16_t open = 0, closed = 0;
  int fd = -1;
  Servers() {
    fd = linktest::ListenLoopback(open);
    int spare = linktest::ListenLoopback(closed);
    ::close(spare);
  }
  ~Servers() { ::close(fd); }
};

// A loopback port whose queue of connections is full: a new connection is never answered.
struct Stalled {
  uint16_t port = 0;
  int fd = -1;
  std::vector<int> fillers;
  Stalled() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 0) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port = ntohs(addr.sin_port);
    for (int i = 0; i < 3; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)!::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers.push_back(c);
    }
  }
  ~Stalled() {
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
};

TEST_F(NetPerf, FetchesTheServerListAndMeasuresEachServer) {
  Servers servers;
  Stalled stalled;
  ASSERT_NE(stalled.port, 0);
  const std::string reachable = "https://127.0.0.1:" + std::to_string(servers.open) + "/media";
  const std::string refused = "wss://127.0.0.1:" + std::to_string(servers.closed);
  const std::string silent = "https://127.0.0.1:" + std::to_string(stalled.port);
  StartGrs({"--servers", refused + "," + silent + "," + reachable});
  EXPECT_EQ(Result(), "") << "nothing measured yet";
  Connect(GrsUrl());
  ASSERT_TRUE(handler_.Has("serverList")) << ::testing::PrintToString(handler_.events.Events());
  EXPECT_TRUE(session_->isConnected());
  EXPECT_EQ(GrsLines("\"event\":\"serverList\""), 1);

  const std::string text = Result();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  Json::Value msg;
  ASSERT_TRUE(platform::ParseJson(text, msg)) << text;
  EXPECT_EQ(msg["MsgType"].asString(), "GrsServerList");
  // The refused server and the one that never answered have no delay to give: left out.
  ASSERT_EQ(msg["nodePerf"].size(), 1u) << text;
  EXPECT_EQ(msg["nodePerf"][0]["url"].asString(), reachable);
  ASSERT_TRUE(msg["nodePerf"][0]["delay"].isNumeric());
  EXPECT_GT(msg["nodePerf"][0]["delay"].asDouble(), 0);
  EXPECT_LT(msg["nodePerf"][0]["delay"].asDouble(), 2000);
  // Only the list's kind is known.
  EXPECT_EQ(Result(5), "");
}

TEST_F(NetPerf, ServiceDefaultListAndTheLinkMessageBound) {
  // Without --servers the service offers itself: a real server to measure.
  StartGrs();
  Connect(GrsUrl());
  ASSERT_TRUE(handler_.Has("serverList"));
  Json::Value msg;
  ASSERT_TRUE(platform::ParseJson(Result(), msg));
  ASSERT_EQ(msg["nodePerf"].size(), 1u);
  EXPECT_EQ(msg["nodePerf"][0]["url"].asString(),
            "https://127.0.0.1:" + std::to_string(grs_.port()));

  // A list too long for one link message keeps the servers that fit, in order (all of them
  // the service itself). Few long addresses: a loaded machine measures them all within the
  // probe's one shared limit.
  Json::Value many(Json::arrayValue);
  for (int i = 0; i < 20; ++i)
    many.append("https://127.0.0.1:" + std::to_string(grs_.port()) + "/node-" + std::to_string(i) +
                std::string(250, 'x'));
  ASSERT_TRUE(
      grs_.Command("{\"cmd\":\"set\",\"servers\":" + platform::ToCompactJsonLine(many) + "}"));
  handler_.events.Clear();
  ASSERT_TRUE(session_->requestServerList());
  ASSERT_TRUE(handler_.Has("serverList"));
  const std::string text = Result();
  EXPECT_LE(text.size(), 4095u);
  ASSERT_TRUE(platform::ParseJson(text, msg)) << text;
  const Json::ArrayIndex kept = msg["nodePerf"].size();
  ASSERT_GT(kept, 10u);
  ASSERT_LT(kept, many.size());
  for (Json::ArrayIndex i = 0; i < kept; ++i)
    EXPECT_EQ(msg["nodePerf"][i]["url"].asString(), many[i].asString());
  // The next server was left out because it did not fit: its entry, ,{"url":"…","delay":0} at
  // the shortest, would have passed the bound.
  EXPECT_GT(text.size() + many[kept].asString().size() + 21, 4095u) << text;
}

TEST_F(NetPerf, ReportsRefusedAndUnexpectedAnswersAsErrors) {
  struct Case {
    const char* ack;
    const char* error;
  } cases[] = {
      {"fail", "error 3 CQvNetPerfSesson::socketReturnOnServerList:serverList refused"},
      {"number", "error 3 CQvNetPerfSesson::socketReturnOnServerList:unexpected answer"},
  };
  StartGrs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ack);
    handler_.events.Clear();
    ASSERT_TRUE(grs_.Command(std::string("{\"cmd\":\"set\",\"serverListAck\":\"") + c.ack + "\"}"));
    Connect(GrsUrl());
    EXPECT_TRUE(handler_.Has(c.error)) << ::testing::PrintToString(handler_.events.Events());
    EXPECT_EQ(handler_.Count("serverList"), 0u);
    EXPECT_EQ(Result(), "");
  }
}

TEST_F(NetPerf, AuthenticationAndPushedDecision) {
  StartGrs({"--grs-key", "K3y0001"});
  handler_.requestOnConnect = false;
  Connect(GrsUrl());
  ASSERT_TRUE(handler_.Has("connected"));
  ASSERT_TRUE(session_->authentication("lesson-1", 7, "student", 45, "2.2.3", "wrong"));
  EXPECT_TRUE(handler_.Has("error 2 CQvNetPerfSesson::socketReturnOnAuthentication:token refused"));
  ASSERT_TRUE(session_->authentication("lesson-1", 7, "student", 45, "2.2.3", "K3y0001"));
  EXPECT_TRUE(handler_.Has("authenticated"));
  ASSERT_TRUE(grs_.Command("{\"cmd\":\"push\",\"url\":\"https://media.example:8443\"}"));
  EXPECT_TRUE(handler_.Has("decision https://media.example:8443 1"));
}

TEST_F(NetPerf, RequestWhileNotConnectedIsAnErrorOnTheLibrarysThread) {
  Connect("wss://127.0.0.1:1");  // nothing listens there
  ASSERT_FALSE(session_->requestServerList());
  EXPECT_TRUE(handler_.Has("error 3 CQvNetPerfSesson::requestServerList:not connected"));
  // Three attempts, then the library gives up.
  EXPECT_TRUE(handler_.Has("error 1 CQvNetPerfSesson::on_connection_failed"));
  EXPECT_GE(handler_.Count("error 0 "), 1u);
  EXPECT_FALSE(session_->isConnected());
}

TEST_F(NetPerf, ServiceWithAnUntrustedCertificateIsNotTalkedTo) {
  StartGrs({}, "other-server");
  Connect(GrsUrl());
  EXPECT_TRUE(handler_.Has("error 1 CQvNetPerfSesson::on_connection_failed"));
  EXPECT_EQ(handler_.Count("connected"), 0u);
  EXPECT_EQ(GrsLines("\"event\":\"serverList\""), 0);
}

TEST_F(NetPerf, DisconnectedSessionStaysDisconnected) {
  StartGrs();
  Connect(GrsUrl());
  ASSERT_TRUE(handler_.Has("serverList"));
  ASSERT_TRUE(session_->disConnect());
  EXPECT_TRUE(handler_.Has("disconnected"));
  ASSERT_TRUE(grs_.WaitLine([](const std::string& l) {
    return l.find("\"event\":\"disconnect\"") != std::string::npos;
  }));
  EXPECT_FALSE(session_->isConnected());
  // Asking again after the disconnection brings no list, only the error.
  EXPECT_FALSE(session_->requestServerList());
  EXPECT_TRUE(handler_.Has("error 3 CQvNetPerfSesson::requestServerList:not connected"));
  EXPECT_EQ(handler_.Count("serverList"), 1u);
  EXPECT_EQ(GrsLines("\"event\":\"connect\""), 1);
}

TEST_F(NetPerf, DestroyWhileConnectingOrMeasuring) {
  // A TCP server that accepts and never answers: the TLS handshake hangs. One whose queue is
  // full: the measurement of it waits for its bound.
  Servers silent;
  Stalled stalled;
  ASSERT_NE(stalled.port, 0);
  for (const char* what : {"connecting", "measuring"}) {
    SCOPED_TRACE(what);
    auto handler = std::make_unique<Recorder>();
    netPerf::CQvNetPerfSesson* s = netPerf::CreateNetPerfSesson();
    s->setEventHandler(handler.get());
    if (std::string(what) == "connecting") {
      ASSERT_TRUE(s->connect(("wss://127.0.0.1:" + std::to_string(silent.open)).c_str()));
    } else {
      handler->requestOnConnect = false;
      StartGrs({"--servers", "https://127.0.0.1:" + std::to_string(stalled.port)});
      ASSERT_TRUE(s->connect(GrsUrl().c_str()));
      ASSERT_TRUE(handler->Has("connected"));
      ASSERT_TRUE(s->requestServerList());
      // The service has answered; the measurement is under way.
      ASSERT_TRUE(grs_.WaitLine([](const std::string& l) {
        return l.find("\"event\":\"serverList\"") != std::string::npos;
      }));
    }
    EXPECT_EQ(qvlibnetperf_testing::SessionsLive(), 1);
    netPerf::DestroyNetPerfSesson(&s);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(qvlibnetperf_testing::SessionsLive(), 0);
    // The handler goes at once: a call after the destruction would reach freed memory.
    handler.reset();
  }
  netPerf::CQvNetPerfSesson* none = nullptr;
  netPerf::DestroyNetPerfSesson(&none);
  netPerf::DestroyNetPerfSesson(nullptr);
}

}  // namespace

namespace {
// A process that ends by exit() with a session still connected: the session's threads end
// before the handler, made before the session, is destroyed.
TEST_F(NetPerf, ExitWithALiveSessionEndsItsThreadsFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StartGrs();
  const std::string url = GrsUrl();
  EXPECT_EXIT(
      {
        static Recorder handler;
        netPerf::CQvNetPerfSesson* s = netPerf::CreateNetPerfSesson();
        s->setEventHandler(&handler);
        s->connect(url.c_str());
        const bool listed = handler.Has("serverList");
        // Events keep coming while the process ends.
        for (int i = 0; i < 200; ++i)
          qvlibnetperf_testing::Raise(
              [](netPerf::CQvNetPerfSessonEventHandler& h, netPerf::CQvNetPerfSesson* session) {
                h.onError(session, 0, "late");
              });
        std::exit(listed ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}
}  // namespace
