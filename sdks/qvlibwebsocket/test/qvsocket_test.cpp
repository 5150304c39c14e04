// The signalling socket stand-in on its own: operations from inside its callbacks and from
// several threads at once, leaving and destroying at awkward moments.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "qvlibwebsocket/qv_socket.h"
#include "qvlibwebsocket/qvlibwebsocket_testing.h"
#include "testing/devcloud_signalling.h"
#include "testing/event_recorder.h"
#include "testing/ignoring_socket_handler.h"

namespace {

const std::string kCaDir = std::string(QVRTC_TEST_BUILD_DIR) + "/test-ca";

// A TCP relay to the server that can hold what clients send: a connection through it stays
// in its handshake for as long as the test holds it.
class HoldingRelay {
 public:
  ~HoldingRelay() { Stop(); }
  bool Start(int targetPort) {
    target_ = targetPort;
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_, 8) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
    return true;
  }
  void Hold(bool on) {
    {
      std::lock_guard<std::mutex> g(m_);
      held_ = on;
    }
    Wake();
  }
  bool WaitAccepted(int n) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return accepted_ >= n; });
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void Stop() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> g(m_);
        stop_ = true;
      }
      Wake();
      thread_.join();
    }
    for (int fd : {listen_, wake_[0], wake_[1]})
      if (fd >= 0) close(fd);
    listen_ = wake_[0] = wake_[1] = -1;
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  void Wake() {
    if (wake_[1] >= 0) (void)!write(wake_[1], "w", 1);
  }
  // Copies what one side has; false when it closed.
  static bool Pump(int from, int to) {
    char buf[16384];
    ssize_t n = read(from, buf, sizeof buf);
    for (ssize_t off = 0; n > 0 && off < n;) {
      ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) return false;
      off += w;
    }
    return n > 0;
  }
  void Loop() {
    std::vector<std::pair<int, int>> pairs;  // client, server
    for (;;) {
      bool held;
      {
        std::lock_guard<std::mutex> g(m_);
        if (stop_) break;
        held = held_;
      }
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (auto& p : pairs) {
        fds.push_back({p.first, static_cast<short>(held ? 0 : POLLIN), 0});
        fds.push_back({p.second, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        char b[64];
        (void)!read(wake_[0], b, sizeof b);
      }
      std::vector<std::pair<int, int>> alive;
      for (size_t i = 0; i < pairs.size(); ++i) {
        const short fromClient = fds[2 + 2 * i].revents, fromServer = fds[3 + 2 * i].revents;
        bool ok = true;
        if (fromClient) ok = Pump(pairs[i].first, pairs[i].second);
        if (ok && fromServer) ok = Pump(pairs[i].second, pairs[i].first);
        if (ok) {
          alive.push_back(pairs[i]);
        } else {
          close(pairs[i].first);
          close(pairs[i].second);
        }
      }
      pairs.swap(alive);
      if (fds[1].revents & POLLIN) {
        int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(target_);
        if (c >= 0 && s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs.emplace_back(c, s);
          std::lock_guard<std::mutex> g(m_);
          ++accepted_;
          cv_.notify_all();
        } else {
          if (c >= 0) close(c);
          if (s >= 0) close(s);
        }
      }
    }
    for (auto& p : pairs) {
      close(p.first);
      close(p.second);
    }
  }

  int target_ = 0, port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false, stop_ = false;
  int accepted_ = 0;
};

class Handler final : public testsupport::IgnoringSocketHandler {
 public:
  CQvSocket* socket = nullptr;
  bool leaveInsideJoin = false;
  bool destroyInsideJoin = false;
  bool exitInsideJoin = false;
  testsupport::EventRecorder events;
  std::atomic<bool> leaveReturned{false};

  void Add(const std::string& e) { events.Add(e); }
  bool Wait(const std::string& e, int ms = 5000) { return WaitCount(e, 1, ms); }
  bool WaitCount(const std::string& e, int n, int ms = 5000) {
    return events.WaitForEvent(e, static_cast<size_t>(n), std::chrono::milliseconds(ms));
  }
  std::vector<std::string> Events() { return events.Events(); }
  void onConnected(void*) override {
    Add("connected");
    socket->joinRoom(token, 45);  // from inside the callback
  }
  void onJoinRoomSuccess(void*, SocketRoomInfo) override {
    Add("joined");
    if (exitInsideJoin) std::exit(0);  // the process ends on the socket's own thread
    if (destroyInsideJoin) {
      DestroyQvSocket(socket);  // its own thread cannot be joined here; it must not block
      socket = nullptr;
      Add("destroyed");
      return;
    }
    if (leaveInsideJoin) {
      socket->disConnectSync();  // must not wait for its own thread
      leaveReturned = true;
    }
  }
  void onLeaveRoomSuccess(void*) override { Add("left"); }
  void onError(void*, int type, const SocketErrorInfo*) override {
    Add("error" + std::to_string(type));
  }
  void onStateSendInverval(void*, bool, int) override { Add("interval"); }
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
    if (handler_.socket) DestroyQvSocket(handler_.socket);
    server_.Stop();
  }
  bool Connect(const std::string& url = "") {
    handler_.socket->beginJoin();
    handler_.token = handler_.socket->getToken(url.empty() ? server_.url() : url, "room", "u", 7,
                                               "presenter", "student", 45, "linux", "1", "b",
                                               "erizo", "TYPE_ONE2ONE_LESSON", 2);
    return !handler_.token.empty() && handler_.socket->connect(handler_.token, {});
  }
  int ServerLines(const char* event) {
    int n = 0;
    for (const auto& l : server_.Lines())
      n += l.find(std::string("\"event\":\"") + event + "\"") != std::string::npos;
    return n;
  }
  bool WaitServerLines(const char* event, int n) {
    int seen = 0;  // each line is offered to the predicate once, in order
    return server_.WaitLine([&](const std::string& l) {
      seen += l.find(std::string("\"event\":\"") + event + "\"") != std::string::npos;
      return seen >= n;
    });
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

// A leave ends its join's token request whether it comes before the request starts or while
// it runs; a leave from before the join does not touch the join's request.
TEST_F(SocketTest, ALeaveEndsItsJoinsTokenRequestWhenever) {
  qvlibwebsocket_testing::SetTokenTimeoutMs(20000);
  ASSERT_TRUE(server_.Command(R"({"cmd":"set","stallToken":true})"));
  CQvSocket* s = handler_.socket;
  auto request = [&] {
    return s->getToken(server_.url(), "room", "u", 7, "presenter", "student", 45, "linux", "1", "b",
                       "erizo", "TYPE_ONE2ONE_LESSON", 2);
  };
  auto isToken = [](const std::string& l) {
    return l.find("\"event\":\"token") != std::string::npos;
  };
  const size_t mark = server_.Lines().size();

  // Left before the request starts: it never goes out.
  s->beginJoin();
  s->disConnect();
  EXPECT_EQ(request(), "");
  for (size_t i = mark; i < server_.Lines().size(); ++i)
    EXPECT_FALSE(isToken(server_.Lines()[i])) << server_.Lines()[i];

  // Left while it waits for the stalled service: it ends well before its time-out.
  s->beginJoin();
  auto pending = std::async(std::launch::async, request);
  ASSERT_TRUE(server_.WaitLine(
      [](const std::string& l) {
        return l.find("\"event\":\"tokenStalled\"") != std::string::npos;
      },
      nullptr, 10000, mark));
  s->disConnect();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_EQ(pending.get(), "");

  // A leave from before the join is forgotten when the join begins.
  ASSERT_TRUE(server_.Command(R"({"cmd":"set","stallToken":false})"));
  s->disConnect();
  s->beginJoin();
  EXPECT_NE(request(), "");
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
  // Leaving from several threads at once: one leave; a caller that took part in it returns
  // once it is complete, one that came after it finds nothing to leave.
  std::atomic<int> tookPart{0};
  threads.clear();
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      if (!handler_.socket->disConnectSync()) return;
      ++tookPart;
      EXPECT_TRUE(handler_.Wait("left", 0));
    });
  for (auto& th : threads) th.join();
  EXPECT_GE(tookPart, 1);
  auto events = handler_.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "left"), 1);
  SocketMuteNotice n{1, 0, 0, 1, 1, 1};
  EXPECT_FALSE(handler_.socket->sendMuteNotice(&n));  // nothing open any more
  EXPECT_FALSE(handler_.socket->disConnect());
}

TEST_F(SocketTest, LeavingDuringTheHandshakeNeverOpensAndStillReportsTheLeave) {
  HoldingRelay relay;
  ASSERT_TRUE(relay.Start(server_.port()));
  handler_.token =
      handler_.socket->getToken(relay.url(), "room", "u", 7, "presenter", "student", 45, "linux",
                                "1", "b", "erizo", "TYPE_ONE2ONE_LESSON", 2);
  ASSERT_FALSE(handler_.token.empty());
  relay.Hold(true);
  ASSERT_TRUE(handler_.socket->connect(handler_.token, {}));
  ASSERT_TRUE(relay.WaitAccepted(2));  // the token request, then the signalling connection
  EXPECT_TRUE(handler_.socket->disConnectSync());
  EXPECT_EQ(handler_.Events(), std::vector<std::string>{"left"});
  // The handshake completes now: the connection that was given up is closed, not opened.
  relay.Hold(false);
  ASSERT_TRUE(WaitServerLines("close", 1));
  EXPECT_EQ(handler_.Events(), std::vector<std::string>{"left"});
  EXPECT_EQ(ServerLines("message"), 0);
  // And the socket connects again afterwards.
  ASSERT_TRUE(handler_.socket->connect(handler_.token, {}));
  EXPECT_TRUE(handler_.Wait("joined"));
}

TEST_F(SocketTest, DestroyingFromInsideItsOwnCallbackClosesTheConnection) {
  handler_.destroyInsideJoin = true;
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(handler_.Wait("destroyed"));
  ASSERT_TRUE(WaitServerLines("close", 1));
  // The next socket works (and collects the one destroyed from inside).
  handler_.destroyInsideJoin = false;
  handler_.socket = CreateQvSocket(&handler_);
  ASSERT_NE(handler_.socket, nullptr);
  ASSERT_TRUE(Connect());
  EXPECT_TRUE(handler_.WaitCount("joined", 2));
  EXPECT_EQ(handler_.Events(),
            (std::vector<std::string>{"connected", "joined", "destroyed", "connected", "joined"}));
}

// Destroying while the server answers a leave and closes, or while the connection is open:
// every connection ends closed, with no race between the caller and the socket's thread.
TEST_F(SocketTest, DestroyingWhileTheServerClosesOrTalks) {
  constexpr int kRounds = 6;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(handler_.WaitCount("joined", i + 1));
    if (i % 2 == 0) {
      EXPECT_TRUE(handler_.socket->disConnect());  // the answer and the close race the destroy
    } else {
      ASSERT_TRUE(server_.Command(R"({"cmd":"stateInterval","start":true,"interval":1})"));
    }
    DestroyQvSocket(handler_.socket);
    handler_.socket = CreateQvSocket(&handler_);
    ASSERT_NE(handler_.socket, nullptr);
  }
  EXPECT_TRUE(WaitServerLines("close", kRounds));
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

// A process that ends by exit() with its socket still made (the engine keeps its socket for
// the process's life): the socket's thread ends before the library's statics are destroyed,
// whatever it is doing, with no sanitizer report and nothing left allocated.
TEST_F(SocketTest, ExitWithALiveSocketEndsItsThreadFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<bool()> before;  // runs right before exit(); false ends with 3
  };
  const Case cases[] = {
      {"while the server floods it",
       [&] {
         return Connect() && handler_.Wait("joined") &&
                server_.Command(
                    R"({"cmd":"push","count":3000,"msg":{"type":"stateInterval","start":true,"interval":1}})") &&
                handler_.Wait("interval");
       }},
      {"in the tick of a connect", [&] { return Connect(); }},
      {"in the tick of a leave",
       [&] { return Connect() && handler_.Wait("joined") && handler_.socket->disConnect(); }},
      {"after a destroy from its own callback",
       [&] {
         handler_.destroyInsideJoin = true;
         return Connect() && handler_.Wait("destroyed");
       }},
      {"from inside its own callback",
       [&] {
         handler_.exitInsideJoin = true;
         return Connect() && handler_.Wait("never", 10000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(std::exit(c.before() ? 0 : 3), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
