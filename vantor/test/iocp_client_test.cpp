/*
 * Exercises the client end of a local TCP link against servers that the tests run themselves,
 * either plain sockets or a node process. A frame is a four-byte big-endian length followed by the
 * text; the client reads frames on its connection and posts each text to a window, whose handler
 * puts it into a recorder the tests wait on. Most tests listen first, then create the client,
 * accept its connection and compare what arrives on either side. Others watch the log or the time
 * that passes to check reconnecting, closing and refusals.
 */
#include "services/iocp_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "common/log.h"
#include "platform/socket.h"
#include "testing/free_port.h"
#include "testing/link_sockets.h"
#include "testing/polling.h"
#include "testing/temp_dir.h"

using namespace std::chrono_literals;
using linktest::kNodeFrame;
using testsupport::EventRecorder;

namespace {

class IocpClientTest : public ::testing::Test {
 protected:
  IocpClientTest()
      : window_([this](uint32_t msg, platform::WPARAM w, platform::LPARAM l) -> platform::LRESULT {
          // Other messages to the window are ignored, so the recorder holds received texts plus
          // whatever a test adds itself.
          if (msg == IocpClient::RecvMessage::kId)
            received_.Add(*IocpClient::RecvMessage::Take(w, l));
          return 0;
        }) {}
  // The recorder is declared after the window and is therefore destroyed before it. Stopping the
  // window first keeps a late message from reaching a recorder that is gone.
  ~IocpClientTest() override { window_.Stop(); }

  // A listening server of our own on a free port.
  int Listen() {
    // Also fills in port_, so Listen has to run before a client is created with that port.
    listener_ = linktest::ListenLoopback(port_);
    return listener_;
  }
  // Runs after the test's body, when the client, a local there, is already destroyed.
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
  }

  // The server's accept may return before the client has noted that it is connected, so the state
  // is polled instead of read once.
  bool Connected(const IocpClient& client) {
    return testsupport::Eventually([&] { return client.IsConnected(); });
  }

  platform::ThreadMessageWindow window_;
  EventRecorder received_;
  // -1 means that no listener is open; tests that bind a port themselves store their socket here
  // so that TearDown closes it.
  int listener_ = -1;
  uint16_t port_ = 0;
};
// A log of the test's own: tests running beside it write theirs.
struct OwnLog {
  // The folder member is built before this body runs, so the log starts anew with the test's own
  // data folder in place.
  OwnLog() { vantor_log::ResetForTesting(); }
  ~OwnLog() {
    // Released by hand, because members are otherwise destroyed only after this body, and the log
    // would be reset while the test's folder is still in force.
    folder.reset();
    vantor_log::ResetForTesting();
  }
  // Reads the file afresh on every call, which lets a test poll for a line that is still to be
  // written.
  std::string Text() const {
    std::ifstream in(GetLogPath());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Counts occurrences of the text, so two in one line count twice.
  size_t Count(const std::string& what) const {
    const std::string log = Text();
    size_t lines = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++lines;
    return lines;
  }
  // Optional only so that the destructor can end the folder's life early.
  std::optional<testsupport::DataFolder> folder{std::in_place};
};
}  // namespace

TEST_F(IocpClientTest, PostsEveryReceivedTextSplitAnyWayToItsWindow) {
  ASSERT_GE(Listen(), 0);
  IocpClient client(&window_, port_);
  const int conn = linktest::AcceptOne(listener_);
  ASSERT_GE(conn, 0);
  // 8191 bytes is the longest text a frame may carry; a length of 8192 ends the connection in a
  // later test.
  const std::string longest(8191, 'z');
  // Sent in single bytes, so the length prefix itself arrives in pieces and the client has to
  // collect it.
  linktest::SendByteByByte(conn, linktest::Frame("{\"MsgType\":\"vantor\"}\n"));
  // An empty frame is skipped and nothing after it is swallowed.
  linktest::SendBytes(conn, linktest::Frame("") + linktest::Frame("{\"MsgType\":\"hide\"}"));
  linktest::SendBytes(conn, linktest::Frame(longest));
  // Eight bytes with a zero after the third. The text is handed on only up to that zero, so
  // \"cut\" arrives, and the rest is not taken for a new frame.
  linktest::SendBytes(conn, linktest::Frame(std::string("cut\0here", 8)));
  // Five frames were sent, but the empty one posts nothing.
  ASSERT_TRUE(received_.WaitFor(4));
  const auto texts = received_.Events();
  EXPECT_EQ(texts[0], "{\"MsgType\":\"vantor\"}\n");
  EXPECT_EQ(texts[1], "{\"MsgType\":\"hide\"}");
  EXPECT_EQ(texts[2], longest);
  EXPECT_EQ(texts[3], "cut");
  ::close(conn);
}

// The peer of each connection is told once, when its first frame has arrived and before that
// frame reaches the window: a connection that carries nothing is never told.
TEST_F(IocpClientTest, TellsEachConnectionsPeerBeforeItsFirstFrame) {
  ASSERT_GE(Listen(), 0);
  // The callback and the window write into the same recorder, so its order shows which came first.
  IocpClient client(&window_, port_, [this](int fd) {
    // The client's local port is the port the server sees as its peer, so both sides can name a
    // connection by the same number.
    platform::Ipv4End ours;
    platform::SocketLocalEnd(fd, ours);
    received_.Add("peer of " + std::to_string(ours.port));
  });
  auto portOfClient = [](int conn) {
    platform::Ipv4End theirs;
    platform::SocketPeerEnd(conn, theirs);
    return std::to_string(theirs.port);
  };
  const int first = linktest::AcceptOne(listener_, 30000);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(Connected(client));
  // The connection stands, yet nothing has been reported, since no frame has come in.
  EXPECT_TRUE(received_.Events().empty());
  linktest::SendBytes(first, linktest::Frame("a") + linktest::Frame("b"));
  ASSERT_TRUE(received_.WaitFor(3, 30s));
  EXPECT_EQ(received_.Events(),
            (std::vector<std::string>{"peer of " + portOfClient(first), "a", "b"}));
  // Lost and made again: the new connection's peer is told with its first frame.
  const std::string firstPort = portOfClient(first);
  ::close(first);
  const int second = linktest::AcceptOne(listener_, 30000);
  ASSERT_GE(second, 0);
  linktest::SendBytes(second, linktest::Frame("c"));
  // Three events from the first connection and two from the second.
  ASSERT_TRUE(received_.WaitFor(5, 30s));
  EXPECT_EQ(received_.Events(), (std::vector<std::string>{"peer of " + firstPort, "a", "b",
                                                          "peer of " + portOfClient(second), "c"}));
  ::close(second);
}

TEST_F(IocpClientTest, SendsFramesAndReportsTheirSize) {
  ASSERT_GE(Listen(), 0);
  IocpClient client(&window_, port_);
  const int conn = linktest::AcceptOne(listener_);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(Connected(client));
  // The result counts the four-byte prefix too, so even an empty text gives 4 and cannot be
  // mistaken for a failure.
  EXPECT_EQ(client.SendMsg(""), 4);
  // Filled with ones so that the zeros checked below must have come over the wire.
  char prefix[4] = {1, 1, 1, 1};
  ASSERT_EQ(
      locallink::ReadExact([&](void* b, size_t n) { return ::recv(conn, b, n, 0); }, prefix, 4),
      locallink::ReadStatus::kText);
  EXPECT_EQ(std::string(prefix, 4), std::string(4, '\0'));
  // The text has 25 bytes; with the prefix that makes 29.
  EXPECT_EQ(client.SendMsg("{\"MsgType\":\"DisplayCard\"}"), 25 + 4);
  std::string text;
  ASSERT_EQ(linktest::ReadFrameFd(conn, text), locallink::ReadStatus::kText);
  EXPECT_EQ(text, "{\"MsgType\":\"DisplayCard\"}");
  // One byte over the limit of 8191: the text is refused with -1 and not shortened.
  EXPECT_EQ(client.SendMsg(std::string(8192, 'x').c_str()), -1);
  ::close(conn);
}

TEST_F(IocpClientTest, FramesFromTwoThreadsNeverInterleave) {
  ASSERT_GE(Listen(), 0);
  IocpClient client(&window_, port_);
  const int conn = linktest::AcceptOne(listener_);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(Connected(client));
  auto sender = [&](char tag) {
    for (int i = 0; i < 1000; ++i) {
      // The length varies with i and the number at the end makes each text unique: i = 699 gives
      // 700 letters and \"699\", i = 700 gives one letter and \"700\".
      const std::string text = std::string(1 + i % 700, tag) + std::to_string(i);
      // A failed ASSERT inside the lambda only ends that sender, not the test.
      ASSERT_EQ(client.SendMsg(text.c_str()), static_cast<int>(text.size() + 4));
    }
  };
  std::thread a(sender, 'a'), b(sender, 'b');
  int counts[2] = {0, 0};
  for (int n = 0; n < 2000; ++n) {
    std::string text;
    ASSERT_EQ(linktest::ReadFrameFd(conn, text), locallink::ReadStatus::kText) << n;
    const char tag = text[0];
    ASSERT_TRUE(tag == 'a' || tag == 'b');
    // Frames of the two senders may alternate in any way, but the n-th frame with one tag must be
    // that sender's n-th text. This checks the order within a thread as well as whole frames.
    const int i = counts[tag - 'a']++;
    ASSERT_EQ(text, std::string(1 + i % 700, tag) + std::to_string(i));
  }
  a.join();
  b.join();
  EXPECT_EQ(counts[0], 1000);
  EXPECT_EQ(counts[1], 1000);
  ::close(conn);
}

TEST_F(IocpClientTest, ReconnectsAtOnceWhenTheServerClosesAndAfterAnOverlongFrame) {
  ASSERT_GE(Listen(), 0);
  IocpClient client(&window_, port_);
  int conn = linktest::AcceptOne(listener_);
  ASSERT_GE(conn, 0);
  ::close(conn);  // the server goes away
  // 900 ms is less than the client's usual pause of a second, so only a reconnect without that
  // pause arrives in time.
  conn = linktest::AcceptOne(listener_, 900);
  ASSERT_GE(conn, 0) << "no reconnect within the second";
  // A length the client cannot hold ends the connection; the client connects anew.
  linktest::SendBytes(conn, std::string("\0\0\x20\0", 4));
  // The bytes 00 00 20 00 are the length 8192, one more than the client takes. No text follows, so
  // the client has to decide on the prefix alone.
  EXPECT_TRUE(linktest::PeerClosed(conn));
  ::close(conn);
  conn = linktest::AcceptOne(listener_, 900);
  ASSERT_GE(conn, 0);
  linktest::SendBytes(conn, linktest::Frame("after"));
  ASSERT_TRUE(received_.WaitFor(1));
  EXPECT_EQ(received_.Events()[0], "after");
  ::close(conn);
}

TEST_F(IocpClientTest, ConnectsWithinASecondOfTheServerAppearingAndSendFailsMeanwhile) {
  OwnLog log;
  // A port on which nothing listens yet; the test binds it itself further down.
  const uint16_t port = testsupport::FreePort();
  IocpClient client(&window_, port);
  // The client has failed at least once and is pausing.
  ASSERT_TRUE(testsupport::Eventually([&] { return log.Count("connect fail") > 0; }));
  // SendMsg does not wait for a connection and fails at once, unlike SendWhenConnected.
  EXPECT_EQ(client.SendMsg("{}"), -1);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener_, 4), 0);
  // One pause of a second plus some margin.
  const int conn = linktest::AcceptOne(listener_, 1500);
  ASSERT_GE(conn, 0);
  ::close(conn);
}

TEST_F(IocpClientTest, CloseReturnsPromptlyWhileTheServerKeepsTheConnectionOpen) {
  ASSERT_GE(Listen(), 0);
  auto client = std::make_unique<IocpClient>(&window_, port_);
  const int conn = linktest::AcceptOne(listener_);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(Connected(*client));
  const auto start = std::chrono::steady_clock::now();
  client->Close();
  // The client is waiting for data that will not come, so Close has to break off that wait. The
  // limit lies below the one-second pause.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_TRUE(linktest::PeerClosed(conn));
  EXPECT_EQ(client->SendMsg("{}"), -1);
  // The destructor runs after an explicit Close here, so it has to cope with a client that is
  // already closed.
  client.reset();
  ::close(conn);
}

TEST_F(IocpClientTest, CloseReturnsPromptlyWhileNoServerListens) {
  OwnLog log;
  auto client = std::make_unique<IocpClient>(&window_, testsupport::FreePort());
  // In its pause after a failed attempt.
  ASSERT_TRUE(testsupport::Eventually([&] { return log.Count("connect fail") > 0; }));
  const auto start = std::chrono::steady_clock::now();
  // No explicit Close this time: the destructor alone has to cut the pause short.
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(IocpClientTest, TalksToANodeServerThatSplitsEveryByte) {
  if (!linktest::HaveNode()) GTEST_SKIP() << "node is not installed";
  // The script sends two frames with four zero bytes, an empty frame, between them, byte by byte
  // with a wait after each. It then collects input until one whole frame is there, prints its text
  // after \"got\" and closes. Its first output line is the port the system gave it.
  const std::string script =
      std::string(kNodeFrame) +
      "const srv=net.createServer(async s=>{s.setNoDelay(true);"
      "const data=Buffer.concat([frame('{\"MsgType\":\"vantor\"}\\n'),Buffer.alloc(4),"
      "frame('{\"MsgType\":\"hide\"}')]);"
      "for(const byte of data){await new Promise(r=>s.write(Buffer.from([byte]),r));"
      "await new Promise(r=>setTimeout(r,1));}"
      "let buf=Buffer.alloc(0);s.on('data',d=>{buf=Buffer.concat([buf,d]);"
      "if(buf.length>=4&&buf.length>=4+buf.readUInt32BE(0)){"
      "console.log('got "
      "'+buf.subarray(4,4+buf.readUInt32BE(0)).toString());s.end();srv.close();}});});"
      "srv.listen(0,'127.0.0.1',()=>console.log(srv.address().port));";
  testsupport::ChildProcess node;
  ASSERT_TRUE(node.Start({"node", "-e", script}));
  const int port = std::atoi(node.ReadLine().c_str());
  ASSERT_GT(port, 0);
  IocpClient client(&window_, port);
  ASSERT_TRUE(received_.WaitFor(2));
  EXPECT_EQ(received_.Events()[0], "{\"MsgType\":\"vantor\"}\n");
  EXPECT_EQ(received_.Events()[1], "{\"MsgType\":\"hide\"}");
  const std::string reply = "{\"MsgType\":\"StartRecord\",\"code\":0}\n";
  EXPECT_EQ(client.SendMsg(reply.c_str()), static_cast<int>(reply.size() + 4));
  // The reply's own line feed ends the line that node prints, so it is missing from the text
  // compared here.
  EXPECT_EQ(node.ReadLine(), "got {\"MsgType\":\"StartRecord\",\"code\":0}");
}

TEST_F(IocpClientTest, RefusesAServerOfAnotherUser) {
  // A command prefix that runs a program as another user, or empty where that is not possible.
  const auto asNobody = linktest::AsNobody();
  if (asNobody.empty() || !linktest::HaveNode()) GTEST_SKIP() << "needs root and node";
  std::vector<std::string> cmd = asNobody;
  cmd.insert(cmd.end(), {"node", "-e",
                         std::string(kNodeFrame) +
                             "const srv=net.createServer(s=>{console.log('conn');"
                             "s.on('error',()=>{});s.write(frame('{\"MsgType\":\"hide\"}'));});"
                             "srv.listen(0,'127.0.0.1',()=>console.log(srv.address().port));"});
  OwnLog log;
  testsupport::ChildProcess node;
  ASSERT_TRUE(node.Start(cmd));
  const int port = std::atoi(node.ReadLine().c_str());
  ASSERT_GT(port, 0);
  {
    IocpClient client(&window_, port);
    // Three attempts: the refusal closes the connection and the client tries again later.
    EXPECT_EQ(node.ReadLine(), "conn");
    // The server prints \"conn\" for each accepted connection, so another line within three
    // seconds means another attempt.
    EXPECT_EQ(node.ReadLine(3000), "conn");
    EXPECT_EQ(node.ReadLine(3000), "conn");
    EXPECT_FALSE(client.IsConnected());
  }
  // The server writes a frame on every connection, so an empty recorder shows that none of it was
  // passed on.
  EXPECT_EQ(received_.Size(), 0u);
  // The refusal that repeats every second is logged once, not once per attempt.
  EXPECT_EQ(log.Count("connect refused"), 1u) << log.Text();
}

TEST_F(IocpClientTest, ReceivedSecretsNeverReachTheLog) {
  OwnLog own;
  ASSERT_GE(Listen(), 0);
  IocpClient client(&window_, port_);
  const int conn = linktest::AcceptOne(listener_);
  ASSERT_GE(conn, 0);
  linktest::SendBytes(
      conn, linktest::Frame("{\"MsgType\":\"uploadFile\",\"userPsw\":\"hunter2-client\"}"));
  ASSERT_TRUE(received_.WaitFor(1));
  EXPECT_EQ(received_.Events()[0], "{\"MsgType\":\"uploadFile\",\"userPsw\":\"hunter2-client\"}");
  const std::string log = own.Text();
  // The member's name must be in the log, otherwise the next check would also pass if the message
  // had not been logged at all.
  EXPECT_NE(log.find("userPsw"), std::string::npos);
  EXPECT_EQ(log.find("hunter2-client"), std::string::npos);
  ::close(conn);
}

TEST_F(IocpClientTest, SendWhenConnectedWaitsForTheServerAndKeepsOrder) {
  // No server yet: the texts wait for the first connection.
  port_ = testsupport::FreePort();
  IocpClient client(&window_, port_);
  // Queued without a result to check. The frames read further down must come in the order of these
  // calls.
  client.SendWhenConnected("{\"MsgType\":\"DisplayCard\",\"Data\":null}");
  client.SendWhenConnected("second");
  EXPECT_FALSE(client.IsConnected());
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener_, 4), 0);
  // The client retries once a second.
  const int conn = linktest::AcceptOne(listener_, 5000);
  ASSERT_GE(conn, 0);
  std::string text;
  ASSERT_EQ(linktest::ReadFrameFd(conn, text), locallink::ReadStatus::kText);
  EXPECT_EQ(text, "{\"MsgType\":\"DisplayCard\",\"Data\":null}");
  ASSERT_EQ(linktest::ReadFrameFd(conn, text), locallink::ReadStatus::kText);
  EXPECT_EQ(text, "second");
  // Connected: sent at once.
  client.SendWhenConnected("third");
  ASSERT_EQ(linktest::ReadFrameFd(conn, text), locallink::ReadStatus::kText);
  EXPECT_EQ(text, "third");
  ::close(conn);
}

namespace {
// A server that accepts and answers garbage (or closes at once) is not hammered: each broken
// connection makes the next attempt wait longer, and the failure is logged once per interval.
TEST_F(IocpClientTest, ABrokenServerIsRetriedAfterAGrowingPause) {
  OwnLog log;
  ASSERT_GE(Listen(), 0);
  IocpClient client(&window_, port_);
  int accepted = 0;
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    // The short wait lets the loop look at the clock again while the client pauses.
    const int conn = linktest::AcceptOne(listener_, 100);
    if (conn < 0) continue;
    ++accepted;
    // A length the client cannot hold, or nothing at all.
    if (accepted % 2) linktest::SendBytes(conn, std::string("\xff\xff\xff\xff", 4));
    ::close(conn);
  }
  // 100, 200, 400, 800 and 1600 ms pauses: five or six tries in three seconds, not thousands.
  EXPECT_GE(accepted, 3);
  // With those pauses the tries fall at about 0, 100, 300, 700 and 1500 ms and the next at 3100
  // ms. The limits of 3 and 7 leave room for a slow machine.
  EXPECT_LE(accepted, 7);
  EXPECT_EQ(log.Count("connecting again in"), 1u) << log.Text();

  // A sound connection sets the pause back.
  const int conn = linktest::AcceptOne(listener_, 12000);
  ASSERT_GE(conn, 0);
  linktest::SendBytes(conn, linktest::Frame("{}"));
  ASSERT_TRUE(received_.WaitFor(1));
  ::close(conn);
  // 900 ms is shorter than the pause reached before, so this passes only if the good frame has
  // reset it.
  const int again = linktest::AcceptOne(listener_, 900);
  EXPECT_GE(again, 0) << "no reconnect at once after a sound connection";
  if (again >= 0) ::close(again);
}
}  // namespace
