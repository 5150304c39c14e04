#include "link/local_link_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "services/json_log.h"
#include "link/local_link_messages.h"
#include "link/local_link_service.h"
#include "services/iocp_client.h"
#include "testing/link_sockets.h"
#include "testing/polling.h"

using namespace std::chrono_literals;
using linktest::kNodeFrame;
using testsupport::EventRecorder;

namespace {

class LocalLinkServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalLinkServer::Options options;
    options.port = 0;
    options.watchVantor = false;
    server_ = std::make_unique<LocalLinkServer>([this](const std::string& t) { received_.Add(t); },
                                                options);
    ASSERT_TRUE(server_->Start());
    ASSERT_GT(server_->Port(), 0);
  }
  void TearDown() override {
    server_.reset();
    for (int fd : fds_) ::close(fd);
  }
  // A connected client socket, once the server has taken it into its list.
  int Connect() {
    const size_t before = server_->ClientCount();
    const int fd = linktest::ConnectLoopback(server_->Port());
    fds_.push_back(fd);
    WaitForClients(before + 1);
    return fd;
  }
  void WaitForClients(size_t n) {
    ASSERT_TRUE(testsupport::Eventually([&] { return server_->ClientCount() == n; }))
        << server_->ClientCount();
  }

  std::unique_ptr<LocalLinkServer> server_;
  EventRecorder received_;
  std::vector<int> fds_;
};
}  // namespace

TEST_F(LocalLinkServerTest, HandsEveryFrameToTheHandlerHoweverItIsSplit) {
  const int fd = Connect();
  linktest::SendByteByByte(fd, linktest::Frame("{\"MsgType\":\"GrsServerList\"}\n"));
  linktest::SendBytes(fd, std::string("\0\0\0\x0F{\"MsgType\":\"x\"}", 19));
  // The empty frame drops nothing that follows it.
  linktest::SendBytes(fd, linktest::Frame("") + linktest::Frame("{\"a\":1}"));
  linktest::SendBytes(fd, linktest::Frame(std::string("cut\0here", 8)));
  ASSERT_TRUE(received_.WaitFor(4));
  const auto texts = received_.Events();
  EXPECT_EQ(texts[0], "{\"MsgType\":\"GrsServerList\"}\n");
  EXPECT_EQ(texts[1], "{\"MsgType\":\"x\"}");
  EXPECT_EQ(texts[2], "{\"a\":1}");
  EXPECT_EQ(texts[3], "cut");
}

TEST_F(LocalLinkServerTest, AnOverlongFrameClosesOnlyThatClient) {
  const int bad = Connect();
  const int good = Connect();
  // 5000 bytes is more than the addon sends but within Vantor's limit: accepted whole.
  const std::string serverList(5000, 's');
  linktest::SendBytes(good, linktest::Frame(serverList));
  ASSERT_TRUE(received_.WaitFor(1));
  EXPECT_EQ(received_.Events()[0], serverList);

  linktest::SendBytes(bad, std::string("\0\0\x23\x28", 4));  // 9000
  EXPECT_TRUE(linktest::PeerClosed(bad));
  WaitForClients(1);
  linktest::SendBytes(good, linktest::Frame("still here"));
  ASSERT_TRUE(received_.WaitFor(2));
  EXPECT_EQ(received_.Events()[1], "still here");
  server_->PostText(kHideMessage);
  std::string text;
  ASSERT_EQ(linktest::ReadFrameFd(good, text), locallink::ReadStatus::kText);
  EXPECT_EQ(text, kHideMessage);
}

TEST_F(LocalLinkServerTest, AQueuedTextReachesEveryConnectedClient) {
  const int a = Connect();
  const int b = Connect();
  server_->PostText(kHideMessage);
  for (int fd : {a, b}) {
    std::string text;
    ASSERT_EQ(linktest::ReadFrameFd(fd, text), locallink::ReadStatus::kText);
    EXPECT_EQ(text, "{\"MsgType\": \"hide\"}");
  }
}

TEST_F(LocalLinkServerTest, QueuedTextsWaitForAClientAndImmediateOnesAreLost) {
  const std::string vantor = MakeVantorMessage("13800000000", "Pupil");
  server_->PostText(vantor);
  const std::string upload = MakeUploadOssFileMessage("L1", "13800000000");
  EXPECT_EQ(server_->SendMsg(upload), static_cast<int32_t>(upload.size() + 4));
  const int fd = Connect();
  std::string text;
  ASSERT_EQ(linktest::ReadFrameFd(fd, text), locallink::ReadStatus::kText);
  EXPECT_EQ(text, vantor);
  EXPECT_FALSE(linktest::Readable(fd, 200)) << "the immediate text was kept";
}

TEST_F(LocalLinkServerTest, SendMsgCutsTextsTo4095Bytes) {
  const int fd = Connect();
  EXPECT_EQ(server_->SendMsg(std::string(5000, 'x')), 4095 + 4);
  std::string text;
  ASSERT_EQ(linktest::ReadFrameFd(fd, text), locallink::ReadStatus::kText);
  EXPECT_EQ(text, std::string(4095, 'x'));
}

TEST_F(LocalLinkServerTest, FramesFromTwoThreadsArriveWhole) {
  const int fd = Connect();
  auto sender = [&](char tag) {
    for (int i = 0; i < 1000; ++i) {
      const std::string text = std::string(1 + i % 500, tag) + std::to_string(i);
      if (tag == 'q')
        server_->PostText(text);
      else
        server_->SendMsg(text);
    }
  };
  std::thread a(sender, 'd'), b(sender, 'q');
  int counts[2] = {0, 0};
  for (int n = 0; n < 2000; ++n) {
    std::string text;
    ASSERT_EQ(linktest::ReadFrameFd(fd, text), locallink::ReadStatus::kText) << n;
    const int slot = text[0] == 'q';
    ASSERT_TRUE(text[0] == 'd' || text[0] == 'q');
    const int i = counts[slot]++;
    ASSERT_EQ(text, std::string(1 + i % 500, text[0]) + std::to_string(i));
  }
  a.join();
  b.join();
}

TEST_F(LocalLinkServerTest, StopReturnsPromptlyAndClosesEveryConnection) {
  const int a = Connect();
  const int b = Connect();
  server_->PostText("may or may not go out before the stop");
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_TRUE(linktest::PeerClosed(a));
  EXPECT_TRUE(linktest::PeerClosed(b));
  EXPECT_EQ(server_->ClientCount(), 0u);
  server_->Stop();  // twice is harmless
}

// A port in use fails the start, and the server listens as soon as the port is free; what was
// queued meanwhile goes out then.
TEST_F(LocalLinkServerTest, APortInUseIsTriedAgainUntilItIsFree) {
  uint16_t port = 0;
  const int blocker = linktest::ListenLoopback(port);
  ASSERT_GE(blocker, 0);
  LocalLinkServer::Options options;
  options.port = port;
  options.watchVantor = false;
  options.listenRetry = 50ms;
  LocalLinkServer second(nullptr, options);
  EXPECT_FALSE(second.Start());
  EXPECT_FALSE(second.Listening());
  second.PostText(kHideMessage);
  std::this_thread::sleep_for(150ms);
  ::close(blocker);
  int fd = -1;
  ASSERT_TRUE(testsupport::Eventually([&] {
    if (second.Listening()) fd = linktest::ConnectLoopback(port);
    return fd >= 0;
  })) << "never listened after the port came free";
  std::string text;
  ASSERT_EQ(linktest::ReadFrameFd(fd, text), locallink::ReadStatus::kText);
  EXPECT_EQ(text, kHideMessage);
  ::close(fd);
  second.Stop();
}

// Vantor needs one connection: beyond a few, connections are refused (and logged), so idle
// connections cannot use up the threads of the classroom client.
TEST_F(LocalLinkServerTest, ConnectionsBeyondTheCapAreRefused) {
  for (size_t i = 0; i < LocalLinkServer::kMaxClients; ++i) Connect();
  std::vector<int> extra;
  for (int i = 0; i < 20; ++i) extra.push_back(linktest::ConnectLoopback(server_->Port()));
  for (int fd : extra) {
    EXPECT_TRUE(linktest::PeerClosed(fd));
    ::close(fd);
  }
  EXPECT_EQ(server_->ClientCount(), LocalLinkServer::kMaxClients);
  std::ifstream in(GetAddonLogPath());
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("connections already"), std::string::npos);
  // The clients in the list are served as before.
  server_->PostText(kHideMessage);
  std::string text;
  ASSERT_EQ(linktest::ReadFrameFd(fds_[0], text), locallink::ReadStatus::kText);
  EXPECT_EQ(text, kHideMessage);
}

// A peer that never reads holds back neither the caller nor the other peer: sends return at
// once, the other peer gets every frame, and what does not fit the stalled peer's queue is
// dropped, counted in the log.
TEST(LocalLinkServerStalled, AStalledPeerHoldsBackNoOther) {
  LocalLinkServer::Options options;
  options.port = 0;
  options.watchVantor = false;
  // Long enough that even a busy machine overflows the stalled peer's queue before closing it.
  options.sendTimeout = 60s;
  LocalLinkServer server(nullptr, options);
  ASSERT_TRUE(server.Start());
  // A small receive buffer, so the stall shows after a few megabytes whatever the machine's
  // buffer tuning.
  const int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server.Port());
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int good = linktest::ConnectLoopback(server.Port());
  ASSERT_TRUE(testsupport::Eventually([&] { return server.ClientCount() == 2; }));

  constexpr int kFrames = 4000;  // 16 MB: far more than the socket buffers hold
  std::atomic<int> got{0};
  std::thread reader([&] {
    std::string text;
    while (got < kFrames && linktest::ReadFrameFd(good, text) == locallink::ReadStatus::kText)
      ++got;
  });
  for (int i = 0; i < kFrames; ++i) {
    server.SendMsg(std::string(4000, 'a' + i % 26));
    // Paced like a caller, not faster than the good peer reads: its own queue stays short.
    testsupport::Eventually([&] { return got >= i - 100; }, 2s);
  }
  reader.join();
  EXPECT_EQ(got.load(), kFrames);
  std::ifstream in(GetAddonLogPath());
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("reads too slowly"), std::string::npos);
  // A last message still reaches the good peer, and Flush waits for it a bounded time.
  server.SendMsg(kCloseMessage);
  server.Flush(500ms);
  std::string text;
  ASSERT_EQ(linktest::ReadFrameFd(good, text), locallink::ReadStatus::kText);
  EXPECT_EQ(text, kCloseMessage);
  server.Stop();
  ::close(stalled);
  ::close(good);
}

TEST_F(LocalLinkServerTest, RefusesAPeerOfAnotherUser) {
  const auto asNobody = linktest::AsNobody();
  if (asNobody.empty() || !linktest::HaveNode()) GTEST_SKIP() << "needs root and node";
  std::vector<std::string> cmd = asNobody;
  cmd.insert(cmd.end(),
             {"node", "-e",
              std::string(kNodeFrame) + "const s=net.connect(" + std::to_string(server_->Port()) +
                  ",'127.0.0.1',()=>{s.write(frame('{\"MsgType\":\"GrsServerList\"}'));});"
                  "s.on('error',()=>{});s.on('close',()=>console.log('closed'));"});
  testsupport::ChildProcess node;
  ASSERT_TRUE(node.Start(cmd));
  EXPECT_EQ(node.ReadLine(), "closed");
  EXPECT_EQ(server_->ClientCount(), 0u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(received_.Size(), 0u);
}

TEST_F(LocalLinkServerTest, TalksToANodeClientThatSplitsEveryByte) {
  if (!linktest::HaveNode()) GTEST_SKIP() << "node is not installed";
  const std::string script =
      std::string(kNodeFrame) + "const s=net.connect(" + std::to_string(server_->Port()) +
      ",'127.0.0.1',async()=>{s.setNoDelay(true);"
      "const data=Buffer.concat([frame('{\"MsgType\":\"DisplayCard\",\"Data\":[\"GPU\"]}\\n'),"
      "Buffer.alloc(4),frame('{\"b\":2}')]);"
      "for(const byte of data){await new Promise(r=>s.write(Buffer.from([byte]),r));"
      "await new Promise(r=>setTimeout(r,1));}});"
      "let buf=Buffer.alloc(0);s.on('data',d=>{buf=Buffer.concat([buf,d]);"
      "if(buf.length>=4&&buf.length>=4+buf.readUInt32BE(0)){"
      "console.log('got '+buf.subarray(4,4+buf.readUInt32BE(0)).toString());s.end();}});";
  testsupport::ChildProcess node;
  ASSERT_TRUE(node.Start({"node", "-e", script}));
  ASSERT_TRUE(received_.WaitFor(2));
  EXPECT_EQ(received_.Events()[0], "{\"MsgType\":\"DisplayCard\",\"Data\":[\"GPU\"]}\n");
  EXPECT_EQ(received_.Events()[1], "{\"b\":2}");
  server_->PostText(kCloseMessage);
  EXPECT_EQ(node.ReadLine(), "got {\"MsgType\": \"Close\"}");
}

// Both ends of this project on one link: Vantor's client and the addon's server with its handler.
TEST(LocalLink, VantorClientAndAddonServerTalk) {
  ResetServerListForTesting();
  EventRecorder events;
  LocalLinkSinks sinks;
  sinks.postJson = [&](const std::string& e) { events.Add(e); };
  LocalLinkServer::Options options;
  options.port = 0;
  options.watchVantor = false;
  LocalLinkServer server(MakeLocalLinkHandler(sinks), options);
  ASSERT_TRUE(server.Start());
  server.PostText(MakeVantorMessage("13800000000", "Pupil"));

  EventRecorder posted;
  platform::ThreadMessageWindow window([&](uint32_t msg, platform::WPARAM w, platform::LPARAM) {
    if (msg == IocpClient::kRecvMessage) {
      std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(w));
      posted.Add(*text);
    }
    return platform::LRESULT{0};
  });
  IocpClient client(&window, server.Port());
  ASSERT_TRUE(posted.WaitFor(1));
  EXPECT_EQ(posted.Events()[0], MakeVantorMessage("13800000000", "Pupil"));

  EXPECT_GT(client.SendMsg(
                "{\"FilePath\":\"C:\\\\Data\\\\abc.mp4\",\"MsgType\":\"StartRecord\",\"code\":0,"
                "\"errMsg\":\"\"}\n"),
            0);
  ASSERT_TRUE(events.WaitFor(1));
  EXPECT_EQ(events.Events()[0],
            "{\"MsgType\":\"start record\",\"code\":0,\"data\":\"C:/Data/abc.mp4\",\"msg\":\"\"}");
  const std::string list =
      "{\"MsgType\":\"GrsServerList\",\"nodePerf\":[{\"delay\":5,\"url\":\"a\"}]}\n";
  client.SendMsg(list.c_str());
  EXPECT_TRUE(testsupport::Eventually([] { return !GetServerListText().empty(); }));
  EXPECT_EQ(GetServerListText(), list);
  client.Close();
  server.Stop();
  window.Stop();
}

TEST_F(LocalLinkServerTest, ReceivedSecretsNeverReachTheLog) {
  const int fd = Connect();
  const std::string texts[] = {
      "{\"MsgType\":\"uploadFile\",\"userPsw\":\"hunter2-server\"}",
      "{\"tencentSign\":\"hunter2-a\",\"userSig\":\"hunter2-b\",\"credential\":\"hunter2-c\","
      "\"key\":\"hunter2-d\",\"sign\":\"hunter2-e\",\"auth\":\"hunter2-f\"}",
      "{\"token\":[\"hunter2-g\"],\"password\":{\"v\":\"hunter2-h\"},\"\\u0074oken\":\"hunter2-"
      "i\"}",
      "{\"MsgType\":\"GrsServerList\",\"Token\":1234567}",
  };
  for (const std::string& text : texts) linktest::SendBytes(fd, linktest::Frame(text));
  ASSERT_TRUE(received_.WaitFor(4));
  EXPECT_EQ(received_.Events()[0], texts[0]);
  std::ifstream in(GetAddonLogPath());
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("userPsw"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(log.find("1234567"), std::string::npos);
}

// A last message before Stop: Flush waits until the queued texts are written, within its bound,
// and does not wait at all without a client.
TEST_F(LocalLinkServerTest, FlushWritesTheQueueWithinItsBound) {
  server_->PostText("{\"MsgType\":\"first\"}");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->Flush(5s)) << "no client";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);

  const int reader = Connect();
  server_->PostText("{\"MsgType\": \"Close\"}");
  EXPECT_TRUE(server_->Flush(5s));
  server_->Stop();
  std::string text;
  ASSERT_EQ(linktest::ReadFrameFd(reader, text), locallink::ReadStatus::kText);
  EXPECT_EQ(text, "{\"MsgType\":\"first\"}");
  ASSERT_EQ(linktest::ReadFrameFd(reader, text), locallink::ReadStatus::kText);
  EXPECT_EQ(text, "{\"MsgType\": \"Close\"}");
}

TEST_F(LocalLinkServerTest, FlushAndStopStayBoundedWithAPeerThatDoesNotRead) {
  const int idle = Connect();  // never reads
  const std::string big(4000, 'x');
  for (int i = 0; i < 4000; ++i) server_->PostText(big);  // far more than the socket buffers
  // Flush keeps to its limit, written, dropped or not; Stop does not wait out the 5 s send
  // time-out of a write stuck on the idle peer: the write ends with the connection. The margins
  // are wide for a busy machine, and still well short of that time-out.
  auto t0 = std::chrono::steady_clock::now();
  server_->Flush(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  t0 = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(server_->ClientCount(), 0u);
  EXPECT_TRUE(linktest::PeerClosed(idle));
}

TEST(LinkService, MakesTheServerOnFirstNeedAndReleasesIt) {
  LocalLinkServer::Options options;
  options.port = 0;
  options.watchVantor = false;
  link_service::SetOptionsForTesting(options);
  link_service::SendNow(MakeStopRecordMessage(), false);  // no server: nothing made, nothing sent
  EXPECT_EQ(link_service::Current(), nullptr);

  link_service::PostText(kHideMessage);  // made without a handler, started at once
  std::shared_ptr<LocalLinkServer> server = link_service::Current();
  ASSERT_NE(server, nullptr);
  ASSERT_GT(server->Port(), 0);
  EventRecorder received;
  link_service::Start([&](const std::string& t) { received.Add(t); });
  EXPECT_EQ(link_service::Current(), server) << "an existing server is kept";

  const int fd = linktest::ConnectLoopback(server->Port());
  std::string text;
  ASSERT_EQ(linktest::ReadFrameFd(fd, text), locallink::ReadStatus::kText);
  EXPECT_EQ(text, kHideMessage);
  linktest::SendBytes(fd, linktest::Frame("{\"MsgType\":\"x\"}"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(received.Size(), 0u) << "the first server has no handler";

  // What was queued is written before the release when asked for, within a bound.
  link_service::PostText(kCloseMessage);
  EXPECT_TRUE(link_service::Flush(std::chrono::seconds(2)));
  link_service::Release();
  ASSERT_EQ(linktest::ReadFrameFd(fd, text), locallink::ReadStatus::kText);
  EXPECT_EQ(text, kCloseMessage);
  EXPECT_TRUE(linktest::PeerClosed(fd));
  EXPECT_EQ(link_service::Current(), nullptr);
  link_service::Release();
  ::close(fd);

  // A server made later carries the kept handler.
  link_service::PostText(kCloseMessage);
  server = link_service::Current();
  ASSERT_NE(server, nullptr);
  const int fd2 = linktest::ConnectLoopback(server->Port());
  linktest::SendBytes(fd2, linktest::Frame("{\"MsgType\":\"y\"}"));
  ASSERT_TRUE(received.WaitFor(1));
  EXPECT_EQ(received.Events()[0], "{\"MsgType\":\"y\"}");
  link_service::ResetForTesting();
  ::close(fd2);
}
