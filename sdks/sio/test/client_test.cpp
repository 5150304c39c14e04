// The client against the npm socket.io server of devcloud/grs.js over wss, with the test CA.
#include "sio/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/devcloud_signalling.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const std::string kCaDir = std::string(SIO_TEST_BUILD_DIR) + "/test-ca";

// Every listener call as one line, in order.
class Recorder {
 public:
  // Called on the client's I/O thread while the test thread waits, hence the lock.
  void Add(std::string e) {
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Counts from the start of the recording, not from the call: to wait for a second "fail", pass
  // 2. Events that came before the call count too.
  bool WaitFor(const std::string& e, int count = 1, int ms = 30000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return CountLocked(e) >= count; });
  }
  int Count(const std::string& e) {
    std::lock_guard<std::mutex> g(m_);
    return CountLocked(e);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(m_);
    // Returns a copy, so the caller can compare it while the I/O thread goes on adding.
    return events_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  int CountLocked(const std::string& e) {
    int n = 0;
    for (const auto& x : events_) n += x == e;
    return n;
  }
};

// The listeners keep a reference to r, so the recorder must be declared before the client and thus
// destroyed after it.
void Listen(sio::Client& c, Recorder& r) {
  c.OnOpen([&r] { r.Add("open"); });
  c.OnFail([&r] { r.Add("fail"); });
  c.OnReconnect(
      [&r](int a, int d) { r.Add("reconnect " + std::to_string(a) + " " + std::to_string(d)); });
  c.OnReconnecting([&r] { r.Add("reconnecting"); });
  c.OnClose([&r](const std::string& why) { r.Add("close " + why); });
  c.OnSocketOpen([&r](const std::string& nsp) { r.Add("socket open " + nsp); });
  c.OnSocketClose([&r](const std::string& nsp) { r.Add("socket close " + nsp); });
}

sio::Options TestOptions() {
  sio::Options o;
  o.caFile = kCaDir + "/ca.pem";
  // Short delays keep the tests quick and give the fixed sequence 50, 100, 100 for three attempts.
  o.reconnectDelayMs = 50;
  o.reconnectDelayMaxMs = 100;
  return o;
}

class SioClientTest : public ::testing::Test {
 protected:
  void StartServer(std::vector<std::string> extra = {}, const std::string& cert = "server") {
    // ASSERT_TRUE returns from this helper only; the calling test runs on after a failure here.
    ASSERT_TRUE(
        server_.Start(kCaDir + "/" + cert + ".pem", kCaDir + "/" + cert + "-key.pem", extra));
  }
  std::string Url() const { return "wss://127.0.0.1:" + std::to_string(server_.port()); }
  bool ServerSaw(const std::string& text, int ms = 5000) {
    return server_.WaitLine([&](const std::string& l) { return l.find(text) != std::string::npos; },
                            nullptr, ms);
  }
  // Declared before any client of a test body exists, so server and recorder outlive the clients.
  testsupport::DevcloudGrs server_;
  Recorder rec_;
};

// Waits for an acknowledgement on the test thread.
struct AckBox {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  sio::Ack ack;
  sio::AckHandler Handler() {
    // Holds a raw `this`: the box must live until the acknowledgement has come or its client is
    // gone.
    return [this](const sio::Ack& a) {
      std::lock_guard<std::mutex> g(m);
      ack = a;
      done = true;
      cv.notify_all();
    };
  }
  bool Wait(int ms = 5000) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return done; });
  }
};

std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

TEST_F(SioClientTest, HandshakeEventsAcknowledgementsAndPushes) {
  StartServer({"--decision", "wss://decided.example:443"});
  sio::Client c(TestOptions());
  Listen(c, rec_);
  Json::Value pushed;
  std::mutex pm;
  // A handle taken before Connect works for the later connection too, as handlers are kept by the
  // client.
  auto sock = c.socket();
  sock->On("decisionAddress", [&](const Json::Value& args) {
    std::lock_guard<std::mutex> g(pm);
    // Stored before the event is recorded, so a test that has waited for "decision" finds the
    // value in place.
    pushed = args;
    rec_.Add("decision");
  });
  EXPECT_FALSE(sock->Emit("token", Json::Value()));  // not connected yet
  ASSERT_TRUE(c.Connect(Url()));
  EXPECT_FALSE(c.Connect(Url()));  // one connection at a time
  ASSERT_TRUE(rec_.WaitFor("socket open /"));
  EXPECT_TRUE(c.Opened());
  EXPECT_TRUE(c.Connected());
  // The Engine.IO session opens first, the namespace after it, and nothing else is reported.
  EXPECT_EQ(rec_.Events(), (std::vector<std::string>{"open", "socket open /"}));

  Json::Value token(Json::objectValue);
  // The UTF-8 bytes of a non-ASCII character; the server's line below must show them unchanged.
  token["lessonId"] = "lesson-\xE4\xB8\xAD";
  token["uid"] = 900000001u;
  AckBox a;
  ASSERT_TRUE(sock->Emit("token", token, a.Handler()));
  ASSERT_TRUE(a.Wait());
  EXPECT_TRUE(a.ack.answered);
  EXPECT_EQ(Compact(a.ack.args), "[\"token ok\"]");
  EXPECT_TRUE(ServerSaw("\"payload\":{\"lessonId\":\"lesson-\xE4\xB8\xAD\",\"uid\":900000001}"));

  AckBox b;
  Json::Value servers(Json::objectValue);
  servers["servers"] = Json::arrayValue;
  ASSERT_TRUE(sock->Emit("sendTestResult", servers, b.Handler()));
  ASSERT_TRUE(b.Wait());
  EXPECT_EQ(Compact(b.ack.args), "[\"sendTestResult ok\"]");
  ASSERT_TRUE(rec_.WaitFor("decision"));
  {
    std::lock_guard<std::mutex> g(pm);
    EXPECT_EQ(Compact(pushed), "[{\"url\":\"wss://decided.example:443\"}]");
  }

  // An event without a handler is dropped; the session goes on.
  ASSERT_TRUE(server_.Command(R"({"cmd":"push","url":"x"})"));
  // The second in total, after the one that followed sendTestResult.
  ASSERT_TRUE(rec_.WaitFor("decision", 2));
  sock->Off("decisionAddress");
  ASSERT_TRUE(server_.Command(R"({"cmd":"push","url":"y"})"));
  AckBox again;
  ASSERT_TRUE(sock->Emit("token", token, again.Handler()));  // answered after the push
  ASSERT_TRUE(again.Wait());
  // Still two: the push sent after Off reached no handler.
  EXPECT_EQ(rec_.Count("decision"), 2);

  c.Close();
  ASSERT_TRUE(rec_.WaitFor("close io client disconnect"));
  // The server names the namespace as the reason, which shows that the DISCONNECT packet went out
  // ahead of the WebSocket close.
  EXPECT_TRUE(ServerSaw("\"reason\":\"client namespace disconnect\""));
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(rec_.Count("reconnecting"), 0);
}

TEST_F(SioClientTest, AcknowledgementsOfEveryForm) {
  StartServer();
  sio::Client c(TestOptions());
  Listen(c, rec_);
  ASSERT_TRUE(c.Connect(Url()));
  ASSERT_TRUE(rec_.WaitFor("socket open /"));
  auto sock = c.socket();
  // An error sent by the server is still an answer; only the mode "none" leaves the handler to its
  // time-out, with empty arguments.
  struct Case {
    const char* mode;
    bool answered;
    const char* args;
  } cases[] = {
      {"fail", true, "[null,\"token refused\"]"}, {"number", true, "[42]"}, {"none", false, "[]"}};
  for (const auto& k : cases) {
    ASSERT_TRUE(server_.Command(std::string(R"({"cmd":"set","tokenAck":")") + k.mode + "\"}"));
    AckBox box;
    auto t0 = Clock::now();
    // 300 ms replaces the default of 10000, so the unanswered case ends well within the 5 s of
    // Wait.
    ASSERT_TRUE(sock->Emit("token", Json::Value(Json::objectValue), box.Handler(), 300));
    ASSERT_TRUE(box.Wait()) << k.mode;
    EXPECT_EQ(box.ack.answered, k.answered) << k.mode;
    EXPECT_EQ(Compact(box.ack.args), k.args) << k.mode;
    if (!k.answered) {
      // Ten milliseconds less than the time-out, as slack for the clocks.
      EXPECT_GE(Clock::now() - t0, 290ms);
    }
  }
}

TEST_F(SioClientTest, AnUnreachablePortRetriesThenFails) {
  // A port that was just free: nobody listens there.
  StartServer();
  // Taken while the server runs, because the port is asked from it.
  const std::string url = Url();
  server_.Stop();
  sio::Client c(TestOptions());
  Listen(c, rec_);
  ASSERT_TRUE(c.Connect(url));
  ASSERT_TRUE(rec_.WaitFor("fail"));
  // 50 doubles to 100 and stays at that maximum. No "open" or "close" appears, since no session
  // ever opened.
  EXPECT_EQ(rec_.Events(), (std::vector<std::string>{"reconnect 1 50", "reconnect 2 100",
                                                     "reconnect 3 100", "fail"}));
  // Another connect after giving up is accepted.
  EXPECT_TRUE(c.Connect(url));
  EXPECT_TRUE(rec_.WaitFor("fail", 2));
}

TEST_F(SioClientTest, CertificatesAreChecked) {
  struct Case {
    const char* cert;
    std::string ca;
  } cases[] = {{"wrong-host", kCaDir + "/ca.pem"},    // trusted CA, another host's name
               {"other-server", kCaDir + "/ca.pem"},  // a CA nobody trusts
               {"server", kCaDir + "/missing.pem"}};  // no trust store to check with
  for (const auto& k : cases) {
    testsupport::DevcloudGrs s;
    ASSERT_TRUE(s.Start(kCaDir + "/" + k.cert + ".pem", kCaDir + "/" + k.cert + "-key.pem"));
    sio::Options o = TestOptions();
    o.caFile = k.ca;
    // With no retries the first failure leads straight to "fail".
    o.reconnectAttempts = 0;
    // A fresh recorder for each case, as counts add up over a recorder's life.
    Recorder r;
    sio::Client c(o);
    Listen(c, r);
    ASSERT_TRUE(c.Connect("wss://127.0.0.1:" + std::to_string(s.port())));
    ASSERT_TRUE(r.WaitFor("fail")) << k.cert;
    EXPECT_EQ(r.Count("open"), 0) << k.cert;
    // The TLS handshake failed, so the server must not have reported a connection either.
    EXPECT_FALSE(
        s.WaitLine([](const std::string& l) { return l.find("\"connect\"") != std::string::npos; },
                   nullptr, 50));
  }
  // Names in the certificate work: localhost as well as the address.
  StartServer();
  sio::Client c(TestOptions());
  Listen(c, rec_);
  ASSERT_TRUE(c.Connect("wss://localhost:" + std::to_string(server_.port())));
  EXPECT_TRUE(rec_.WaitFor("socket open /"));
}

TEST_F(SioClientTest, PingsKeepTheSessionAliveAndSilenceEndsIt) {
  // Pings every 100 ms; the time-out leaves a loaded machine room to answer each one.
  StartServer({"--ping-interval", "100", "--ping-timeout", "2000"});
  sio::Client c(TestOptions());
  Listen(c, rec_);
  ASSERT_TRUE(c.Connect(Url()));
  ASSERT_TRUE(rec_.WaitFor("socket open /"));
  // Ten ping intervals: the client answers every ping, so the server keeps it.
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(c.Connected());
  EXPECT_EQ(rec_.Count("socket close /"), 0);
  EXPECT_FALSE(ServerSaw("\"disconnect\"", 0));

  // A server that falls silent is noticed after one interval and its time-out; the client
  // reconnects.
  ASSERT_TRUE(server_.Command(R"({"cmd":"silence"})"));
  // Due about 100 + 2000 ms after the last ping; the long wait is only for slow machines.
  ASSERT_TRUE(rec_.WaitFor("close ping timeout", 1, 30000));
  EXPECT_TRUE(rec_.WaitFor("socket open /", 2));
  auto ev = rec_.Events();
  // Skips the first "open" and "socket open /" and compares the five events up to the new
  // session's "open". The namespace closes before the session, and the attempt count starts again
  // at 1.
  EXPECT_EQ(std::vector<std::string>(ev.begin() + 2, ev.begin() + 7),
            (std::vector<std::string>{"socket close /", "close ping timeout", "reconnecting",
                                      "reconnect 1 50", "open"}));
}

TEST_F(SioClientTest, ADroppedConnectionReconnects) {
  StartServer();
  sio::Client c(TestOptions());
  Listen(c, rec_);
  ASSERT_TRUE(c.Connect(Url()));
  ASSERT_TRUE(rec_.WaitFor("socket open /"));
  ASSERT_TRUE(server_.Command(R"({"cmd":"drop"})"));
  ASSERT_TRUE(rec_.WaitFor("socket open /", 2));
  // Reported once per lost session, not once per attempt.
  EXPECT_EQ(rec_.Count("reconnecting"), 1);
  EXPECT_EQ(rec_.Count("reconnect 1 50"), 1);

  // Refused handshakes after a drop: three attempts, then the client gives up.
  ASSERT_TRUE(server_.Command(R"({"cmd":"set","refuse":true})"));
  ASSERT_TRUE(server_.Command(R"({"cmd":"drop"})"));
  ASSERT_TRUE(rec_.WaitFor("fail"));
  // One for each drop. The refused attempts add none, because they never had an open session.
  EXPECT_EQ(rec_.Count("reconnecting"), 2);
  EXPECT_EQ(rec_.Count("reconnect 3 100"), 1);
  EXPECT_FALSE(c.Opened());
}

TEST_F(SioClientTest, CloseFromInsideListenersAndInEveryState) {
  StartServer();
  {
    // Closed from the namespace listener: the close listeners run, nothing reconnects.
    sio::Client c(TestOptions());
    Listen(c, rec_);
    // Replaces the listener set by Listen, so it has to record the event itself.
    c.OnSocketOpen([&](const std::string&) {
      rec_.Add("socket open /");
      // Only posts the close and returns; the close listeners run after this one has ended.
      c.Close();
    });
    ASSERT_TRUE(c.Connect(Url()));
    ASSERT_TRUE(rec_.WaitFor("close io client disconnect"));
    // Longer than the first retry delay of 50 ms, so a wrong retry would show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec_.Count("reconnect 1 50"), 0);
    EXPECT_EQ(rec_.Count("open"), 1);
  }
  {
    // Closed from the retry listener of an unreachable port: no further attempt.
    Recorder r;
    sio::Client c(TestOptions());
    Listen(c, r);
    c.OnReconnect([&](int a, int) {
      r.Add("reconnect " + std::to_string(a));
      // The retry timer is already armed at this point; the posted close cancels it.
      c.Close();
    });
    ASSERT_TRUE(c.Connect("wss://127.0.0.1:1"));
    ASSERT_TRUE(r.WaitFor("reconnect 1"));
    std::this_thread::sleep_for(300ms);
    // No close event either: those belong to sessions that were open.
    EXPECT_EQ(r.Events(), std::vector<std::string>{"reconnect 1"});
  }
  // Destroyed while connecting, while open and while an acknowledgement is awaited: each in
  // bounded time.
  for (int when : {0, 1, 2}) {
    // Taken outside the inner block, so the measured time includes the client's destructor.
    auto t0 = Clock::now();
    {
      Recorder r;
      sio::Client c(TestOptions());
      Listen(c, r);
      ASSERT_TRUE(c.Connect(Url()));
      if (when > 0) {
        ASSERT_TRUE(r.WaitFor("socket open /"));
      }
      if (when > 1) {
        ASSERT_TRUE(server_.Command(R"({"cmd":"set","tokenAck":"none"})"));
        // The server will not answer, so the handler is still pending at destruction, where it
        // must be dropped without a call.
        c.socket()->Emit("token", Json::Value(),
                         [](const sio::Ack&) { FAIL() << "ack after close"; });
      }
    }
    // Leaves room above the 600 ms that bound the closing with these options.
    EXPECT_LT(Clock::now() - t0, 2s) << when;
  }
}

TEST_F(SioClientTest, ThousandConnectCloseCycles) {
  StartServer();
  sio::Client c(TestOptions());
  Recorder r;
  Listen(c, r);
  int opened = 0;
  for (int i = 0; i < 1000; ++i) {
    // Accepted right after Close, which clears the busy state before it returns and not when the
    // old connection has ended.
    ASSERT_TRUE(c.Connect(Url())) << i;
    // Close at once, after a moment, or once open: every state the connection passes.
    if (i % 10 == 0) {
      ASSERT_TRUE(r.WaitFor("socket open /", ++opened)) << i;
    } else if (i % 3 == 0) {
      // Between 0 and 1200 microseconds: cycle 9 waits 200 * 2 = 400.
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 7)));
    }
    c.Close();
  }
  // The last cycle ends cleanly and the client still works.
  ASSERT_TRUE(c.Connect(Url()));
  ASSERT_TRUE(r.WaitFor("socket open /", opened + 1));
  // A close by the user is not a failure, whatever state the connection was in.
  EXPECT_EQ(r.Count("fail"), 0);
}

}  // namespace
