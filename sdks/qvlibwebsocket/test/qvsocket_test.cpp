// The signalling socket stand-in on its own: operations from inside its callbacks and from
// several threads at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/devcloud_signalling.h"
#include "qvlibwebsocket/qv_socket.h"
#include "qvlibwebsocket/qvlibwebsocket_testing.h"

namespace {

const std::string kCaDir = std::string(QVRTC_TEST_BUILD_DIR) + "/test-ca";

class Handler final : public CQvSocketEventHandler {
 public:
  CQvSocket* socket = nullptr;
  bool leaveInsideJoin = false;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::atomic<bool> leaveReturned{false};

  void Add(const std::string& e) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(e);
    cv.notify_all();
  }
  bool Wait(const std::string& e, int ms = 5000) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(ms),
                       [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  void onConnected(void*) override {
    Add("connected");
    socket->joinRoom(token, 45);  // from inside the callback
  }
  void onJoinRoomSuccess(void*, SocketRoomInfo) override {
    Add("joined");
    if (leaveInsideJoin) {
      socket->disConnectSync();  // must not wait for its own thread
      leaveReturned = true;
    }
  }
  void onLeaveRoomSuccess(void*) override { Add("left"); }
  void onPublished(void*, int64_t) override {}
  void onSubscribed(void*) override {}
  void onUnPublished(void*, int64_t) override {}
  void onUnSubscribed(void*, int64_t) override {}
  void onStarted(void*, int, int64_t, uint32_t) override {}
  void onAnswer(void*, const SocketAnswerInfo*) override {}
  void onAddStream(void*, const SocketStreamDesc*) override {}
  void onRemoveStream(void*, int64_t, uint32_t) override {}
  void onReady(void*, int, int64_t, uint32_t) override {}
  void onError(void*, int type, const SocketErrorInfo*) override {
    Add("error" + std::to_string(type));
  }
  void onReserved13(void*, int32_t, int32_t) override {}
  void onReserved14(void*) override {}
  void onReserved15(void*, std::string) override {}
  void onMediaMuted(void*, const SocketMuteNotice*) override {}
  void onStateSendInverval(void*, bool, int) override {}
  void onReserved18(void*) override {}
  void onReserved19(void*) override {}
  void onReserved20(void*) override {}
  std::string token;
};

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvlibwebsocket_testing::Reset();
    qvlibwebsocket_testing::SetCaFile(kCaDir + "/ca.pem");
    ASSERT_TRUE(server_.Start(kCaDir + "/server.pem", kCaDir + "/server-key.pem"));
    handler_.socket = CreateQvSocket(&handler_);
    ASSERT_NE(handler_.socket, nullptr);
  }
  void TearDown() override {
    DestroyQvSocket(handler_.socket);
    server_.Stop();
  }
  bool Connect() {
    handler_.token =
        handler_.socket->getToken(server_.url(), "room", "u", 7, "presenter", "student", 45,
                                  "linux", "1", "b", "erizo", "TYPE_ONE2ONE_LESSON", 2);
    return !handler_.token.empty() && handler_.socket->connect(handler_.token, {});
  }
  testsupport::DevcloudSignalling server_;
  Handler handler_;
};

TEST_F(SocketTest, TokenRequestCarriesTheJoinValues) {
  ASSERT_TRUE(Connect());
  std::string line;
  ASSERT_TRUE(server_.WaitLine(
      [](const std::string& l) { return l.find("\"event\":\"token\"") != std::string::npos; },
      &line));
  for (const char* part :
       {"\"room\":\"room\"", "\"uid\":7", "\"role\":\"presenter\"", "\"roleName\":\"student\"",
        "\"mediaType\":\"erizo\"", "\"roomType\":\"TYPE_ONE2ONE_LESSON\"", "\"connType\":2"})
    EXPECT_NE(line.find(part), std::string::npos) << part;
  EXPECT_TRUE(handler_.Wait("joined"));
  EXPECT_FALSE(handler_.socket->connect(handler_.token, {}));  // already connected
}

TEST_F(SocketTest, LeavingFromInsideACallbackDoesNotBlock) {
  handler_.leaveInsideJoin = true;
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(handler_.Wait("left"));
  EXPECT_TRUE(handler_.leaveReturned);
  EXPECT_TRUE(server_.WaitMessage("\"type\":\"leave\""));
}

TEST_F(SocketTest, OperationsFromSeveralThreadsAtOnce) {
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(handler_.Wait("joined"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        SocketMuteNotice n{1, 0, 0, static_cast<uint32_t>(t), i, 1};
        EXPECT_TRUE(handler_.socket->sendMuteNotice(&n));
      }
    });
  for (auto& th : threads) th.join();
  int mutes = 0;  // each line is offered to the predicate once, in order
  EXPECT_TRUE(server_.WaitLine([&](const std::string& l) {
    mutes += l.find("\"type\":\"mute\"") != std::string::npos;
    return mutes == 100;
  }));
  EXPECT_TRUE(handler_.socket->disConnectSync());
  EXPECT_TRUE(handler_.Wait("left", 100));
  EXPECT_FALSE(handler_.socket->sendMuteNotice(nullptr));
}

TEST_F(SocketTest, AServerWithAnotherNameIsRefused) {
  server_.Stop();
  ASSERT_TRUE(server_.Start(kCaDir + "/wrong-host.pem", kCaDir + "/wrong-host-key.pem"));
  EXPECT_FALSE(Connect());
}

TEST_F(SocketTest, TheCaBundleComesFromTheSettings) {
  qvlibwebsocket_testing::Reset();  // no testing override: the deployment setting decides
  char tmpl[] = "/tmp/qvsocket-settings-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  std::string json = "{\"caBundle\":\"" + kCaDir + "/ca.pem\"}";
  ASSERT_EQ(write(fd, json.data(), json.size()), static_cast<ssize_t>(json.size()));
  close(fd);
  setenv("TAVRIX_SETTINGS", tmpl, 1);
  EXPECT_TRUE(Connect());
  EXPECT_TRUE(handler_.Wait("joined"));
  handler_.socket->disConnectSync();
  // Without the setting the system's trust store does not know the test CA.
  setenv("TAVRIX_SETTINGS", "/nonexistent/settings.json", 1);
  handler_.token.clear();
  EXPECT_TRUE(handler_.socket
                  ->getToken(server_.url(), "room", "u", 7, "presenter", "student", 45, "linux",
                             "1", "b", "erizo", "TYPE_ONE2ONE_LESSON", 2)
                  .empty());
  unsetenv("TAVRIX_SETTINGS");
  std::remove(tmpl);
}

}  // namespace
