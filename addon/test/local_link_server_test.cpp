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

using namespace std::chrono_literals;
using testsupport::EventRecorder;
using linktest::kNodeFrame;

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
    for (int i = 0; i < 500 && server_->ClientCount() != n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server_->ClientCount(), n);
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
  std::this_thread::sleep_for(50ms);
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

TEST_F(LocalLinkServerTest, APortInUseFailsTheStart) {
  LocalLinkServer::Options options;
  options.port = server_->Port();
  options.watchVantor = false;
  LocalLinkServer second(nullptr, options);
  EXPECT_FALSE(second.Start());
  second.PostText("waits forever");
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
  for (int i = 0; i < 400 && GetServerListText().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(GetServerListText(), list);
  client.Close();
  server.Stop();
  window.Stop();
}

TEST_F(LocalLinkServerTest, ReceivedSecretsNeverReachTheLog) {
  const int fd = Connect();
  linktest::SendBytes(
      fd, linktest::Frame("{\"MsgType\":\"uploadFile\",\"userPsw\":\"hunter2-server\"}"));
  ASSERT_TRUE(received_.WaitFor(1));
  EXPECT_EQ(received_.Events()[0], "{\"MsgType\":\"uploadFile\",\"userPsw\":\"hunter2-server\"}");
  std::ifstream in(GetAddonLogPath());
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("userPsw"), std::string::npos);
  EXPECT_EQ(log.find("hunter2-server"), std::string::npos);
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
  EXPECT_FALSE(server_->Flush(200ms));
  server_->Stop();  // returns: the stuck write ends with the connection
  (void)idle;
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

  link_service::Release();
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
