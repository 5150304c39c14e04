// Two engines with real media through devcloud's signalling server and its media server, on
// loopback. The engine and the WebRTC manager are one per process, so the publisher runs in a
// child process (qvrtc_media_peer) and this process's engine subscribes.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_internal.h"
#include "engine_test_access.h"
#include "log_mgr.h"
#include "peerconnection/peerconnection_testing.h"
#include "platform/json.h"
#include "qvlibwebsocket/qvlibwebsocket_testing.h"
#include "test_host.h"
#include "testing/child_process.h"
#include "testing/devcloud_signalling.h"
#include "testing/marked_frames.h"
#include "testing/polling.h"
#include "testing/temp_dir.h"

namespace {

using testsupport::CountEntries;
using testsupport::Eventually;

using namespace qvrtc;
using namespace std::chrono_literals;
namespace pct = peerconnection_testing;
using Clock = std::chrono::steady_clock;
using qvrtc_test::HostEvent;
using qvrtc_test::HostPacket;

constexpr unsigned kPublisher = 1001, kSubscriber = 1002;
constexpr int kW = 320, kH = 240;
const QVRTC::RtcVideoAttribute kAttr{kW, kW, kH, kH, 20, 15};
const char* const kRoom = "media-room";
// Every positive wait: media on a busy 2-core machine under a sanitizer comes late, not never.
constexpr auto kWait = 30s;
constexpr int kWaitMs = 30000;

uint16_t Sequence(const HostPacket& p) {
  uint16_t v;
  std::memcpy(&v, p.header.bytes + 6, sizeof v);
  return v;
}
uint32_t Timestamp(const HostPacket& p) {
  uint32_t v;
  std::memcpy(&v, p.header.bytes + 8, sizeof v);
  return v;
}

// Sits between the manager and the engine: hands every event and state record on to the
// engine and keeps the state records it passes.
class StateTap final : public CWebrtc_ManagerObserver {
 public:
  explicit StateTap(CWebrtc_ManagerObserver* engine) : engine_(engine) {}
  bool onEvent(int code, void* data) override { return engine_->onEvent(code, data); }
  bool onState(tFrontState* records, int count) override {
    {
      std::lock_guard<std::mutex> g(m_);
      for (int i = 0; i < count; ++i) records_[records[i].peerId].push_back(records[i]);
    }
    return engine_->onState(records, count);
  }
  bool onReserved2() override { return engine_->onReserved2(); }
  bool onReserved3() override { return engine_->onReserved3(); }
  std::vector<tFrontState> Records(int peerId) {
    std::lock_guard<std::mutex> g(m_);
    return records_[peerId];
  }

 private:
  CWebrtc_ManagerObserver* engine_;
  std::mutex m_;
  std::map<int, std::vector<tFrontState>> records_;
};

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((data_.path() + "/TavrixData").c_str(), 0755);
    LogMgr::GetInstance()->ResetForTesting();
    pct::Reset();
    pct::ForceSimulatedDevices(true);
    pct::SetIceAddresses({"127.0.0.1"});
    qvlibwebsocket_testing::Reset();
    qvlibwebsocket_testing::SetCaFile(testsupport::TestCaDir() + "/ca.pem");
    ASSERT_TRUE(server_.Start(
        testsupport::TestCaDir() + "/server.pem", testsupport::TestCaDir() + "/server-key.pem",
        {"--media-server", testsupport::BuildDir() + "/bin/devcloud_media_server"}));
    engine_ = std::make_unique<CQvRtcEngineInternal>();
    engine_->setCallback(&host_, &host_.observer);
    ASSERT_TRUE(engine_->initEngine());
    tap_ = std::make_unique<StateTap>(engine_.get());
    GetWebrtcManager()->RegisterObserver(tap_.get());
    ASSERT_TRUE(engine_->initModule());
    ASSERT_EQ(Peek(*engine_).moduleState(), module_initialized);
  }
  void TearDown() override {
    pct::SetRemoteFrameTap(nullptr);
    if (!engine_) {
      server_.Stop();
      return;
    }
    // The publisher leaves and ends by itself, with nothing left behind.
    if (publisherStarted_) {
      EXPECT_EQ(publisher_.Stop(kWaitMs), 0);
    }
    if (Peek(*engine_).clientState() == client_joined) engine_->leaveRoom();
    engine_->unInitModule();
    engine_->unInitEngine();
    GetWebrtcManager()->RegisterObserver(nullptr);
    engine_.reset();
    server_.Stop();
    pct::Reset();
    LogMgr::GetInstance()->ResetForTesting();
  }

  // The publisher's engine in its own process: ready, joined and publishing.
  bool StartPublisher(bool customCapture) {
    publisherStarted_ = publisher_.Start(
        {testsupport::BuildDir() + "/tests/qvrtc_media_peer", "--url", server_.url(), "--ca",
         testsupport::TestCaDir() + "/ca.pem", "--room", kRoom, "--uid", std::to_string(kPublisher),
         "--appdata", peerData_.path()});
    if (!publisherStarted_ ||
        !publisher_.WaitLine([](const std::string& l) { return IsEvent(l, "ready"); }, nullptr,
                             kWaitMs))
      return false;
    Json::Value publish;
    publish["cmd"] = "publish";
    publish["custom"] = customCapture;
    return Peer(R"({"cmd":"join"})")["ok"].asBool() && Peer(publish)["ok"].asBool();
  }
  // One command to the publisher and its answer (null after the time).
  Json::Value Peer(const Json::Value& command, int timeoutMs = kWaitMs) {
    const size_t mark = publisher_.Lines().size();
    const std::string cmd = command["cmd"].asString();
    std::string line;
    Json::Value answer;
    if (publisher_.Send(platform::ToCompactJsonLine(command) + "\n") &&
        publisher_.WaitLine([&](const std::string& l) { return IsEvent(l, cmd); }, &line, timeoutMs,
                            mark))
      platform::ParseJson(line, answer);
    return answer;
  }
  Json::Value Peer(const char* json) {
    Json::Value v;
    platform::ParseJson(json, v);
    return Peer(v);
  }
  static bool IsEvent(const std::string& line, const std::string& name) {
    return line.find("\"event\":\"" + name + "\"") != std::string::npos;
  }

  bool Join() {
    return engine_->joinRoom(server_.url().c_str(), "https", kRoom, 1,
                             std::to_string(kSubscriber).c_str(), kSubscriber, 2, 45, "linux",
                             "5.2.0", "media-test") &&
           host_.WaitFor("onJoinRoom", nullptr, kWaitMs);
  }
  // Joins and subscribes to the publisher; the peerId of the subscription (0 on failure).
  int32_t JoinAndSubscribe() {
    if (!Join()) return 0;
    // Published before the join: among the room's users; else announced later.
    if (!HasRemote() && !host_.WaitFor("onRemoteJoined", nullptr, kWaitMs,
                                       [](const HostEvent& e) { return e.uid == kPublisher; }))
      return 0;
    if (!engine_->subscribe(nullptr, kPublisher, &kAttr) ||
        !host_.WaitFor("onSubscribed", nullptr, kWaitMs,
                       [](const HostEvent& e) { return e.uid == kPublisher; }))
      return 0;
    for (const auto& s : Peek(*engine_).remoteStreams())
      if (s.uid == kPublisher) return s.peerId;
    return 0;
  }
  bool HasRemote() {
    for (const auto& s : Peek(*engine_).remoteStreams())
      if (s.uid == kPublisher) return true;
    return false;
  }
  std::vector<HostPacket> VideoPackets() {
    std::vector<HostPacket> v;
    for (const auto& p : host_.observer.Packets())
      if (p.video) v.push_back(p);
    return v;
  }
  // Decoded frames of a peer, counted by the manager's frame tap.
  void CountDecoded(int32_t peerId) {
    pct::SetRemoteFrameTap([this, peerId](int peer, const uint8_t* i420, int w, int h) {
      if (peer != peerId || w != kW || h != kH) return;
      std::lock_guard<std::mutex> g(frameMutex_);
      ++decoded_;
      levels_.insert(testsupport::BlockLevel(i420, kW));
    });
  }
  int Decoded() {
    std::lock_guard<std::mutex> g(frameMutex_);
    return decoded_;
  }
  int ErrorReports(const std::string& text) {
    int n = 0;
    for (const auto& r : Peek(*engine_).reports().Snapshot())
      n += r.eventName == "errorInfo" && r.para.find(text) != std::string::npos;
    return n;
  }
  // Starts the engines' statistics requests through the signalling server.
  bool StartStatistics() {
    return server_.Command(R"({"cmd":"stateInterval","start":true,"interval":250})");
  }
  // The first state record of a peer that satisfies `pred`.
  bool WaitState(int32_t peerId, const std::function<bool(const tFrontState&)>& pred,
                 tFrontState* out, std::chrono::milliseconds bound = kWait) {
    return Eventually(
        [&] {
          for (const auto& s : tap_->Records(peerId))
            if (pred(s)) {
              *out = s;
              return true;
            }
          return false;
        },
        bound);
  }

  testsupport::DataFolder data_;
  testsupport::TempDir peerData_;
  testsupport::DevcloudSignalling server_;
  testsupport::ChildProcess publisher_;
  bool publisherStarted_ = false;
  qvrtc_test::TestHost host_;
  std::unique_ptr<CQvRtcEngineInternal> engine_;
  std::unique_ptr<StateTap> tap_;
  std::mutex frameMutex_;
  int decoded_ = 0;
  std::set<int> levels_;
};

TEST_F(MediaTest, PixelsPacketsAndCountersCrossFromPublisherToSubscriber) {
  ASSERT_TRUE(StartPublisher(true));
  const int32_t peer = JoinAndSubscribe();
  ASSERT_GT(peer, 0);
  CountDecoded(peer);
  ASSERT_TRUE(Eventually([&] { return Decoded() >= 20 && VideoPackets().size() >= 40; }, kWait))
      << Decoded() << " frames, " << VideoPackets().size() << " packets";
  EXPECT_TRUE(Eventually([&] { return host_.observer.Frames(2) >= 10; }, kWait));  // audio packets

  // The decoded pictures carry the marks the publisher's host drew, and they change.
  {
    std::lock_guard<std::mutex> g(frameMutex_);
    EXPECT_GE(levels_.size(), 5u);
    for (int level : levels_) EXPECT_TRUE(testsupport::IsMarkLevel(level)) << level;
  }

  // The subscriber's packet observer sees the publisher's own sequence numbers and timestamps.
  const auto packets = VideoPackets();
  Json::Value sent;
  sent["cmd"] = "sent";
  for (const auto& p : packets) {
    EXPECT_EQ(p.uid, kPublisher);
    EXPECT_EQ(p.header.bytes[4], 96);  // payload type
    EXPECT_GT(p.length, 0);
    EXPECT_NE(p.data, nullptr);
    Json::Value pair(Json::arrayValue);
    pair.append(Sequence(p));
    pair.append(Json::UInt(Timestamp(p)));
    sent["packets"].append(pair);
  }
  EXPECT_EQ(Peer(sent)["matched"].asUInt(), packets.size());

  // The publisher's host got its captured frames, and each first-frame report once.
  Json::Value status = Peer(R"({"cmd":"status"})");
  EXPECT_GE(status["capturedVideo"].asInt(), 20);
  EXPECT_GE(status["capturedAudio"].asInt(), 20);
  EXPECT_EQ(status["width"].asInt(), kW);
  EXPECT_EQ(status["height"].asInt(), kH);
  EXPECT_EQ(status["length"].asInt(), kW * kH * 3 / 2);
  for (const char* r : {"localCaptureAudioFrame", "localCaptureVideoFrame", "localSendAudioFrame",
                        "localSendVideoFrame"})
    EXPECT_EQ(status["reports"][r].asInt(), 1) << r;

  // The engine's statistics requests: counters rise between two records; nothing lost on
  // loopback (audio, which has no retransmission, may lose a little on a starved machine).
  ASSERT_TRUE(StartStatistics());
  tFrontState first{}, later{};
  ASSERT_TRUE(WaitState(
      peer, [](const tFrontState& s) { return s.media[1].recvPackets > 0; }, &first));
  ASSERT_TRUE(WaitState(
      peer,
      [&](const tFrontState& s) {
        return s.media[1].recvPackets > first.media[1].recvPackets + 10 &&
               s.media[0].recvPackets > first.media[0].recvPackets + 10;
      },
      &later));
  for (int b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(later.media[b].mode, TWebrtc_ST_Media::RECEIVE);
    EXPECT_GT(later.media[b].recvBytes, first.media[b].recvBytes);
    EXPECT_GT(later.media[b].timestamp, first.media[b].timestamp);
  }
  EXPECT_EQ(later.media[1].word[WEBRTC_ST_LOST], 0);
  EXPECT_LE(later.media[0].word[WEBRTC_ST_LOST], later.media[0].recvPackets / 10 + 1);
  EXPECT_EQ(later.media[1].word[WEBRTC_ST_RECV_WIDTH], kW);
  EXPECT_EQ(later.media[1].word[WEBRTC_ST_RECV_HEIGHT], kH);
  EXPECT_EQ(ErrorReports("No corresponding stream"), 0);
}

TEST_F(MediaTest, LossRisesWhenThePublisherDropsEveryTenthPacket) {
  ASSERT_TRUE(StartPublisher(false));
  const int32_t peer = JoinAndSubscribe();
  ASSERT_GT(peer, 0);
  ASSERT_TRUE(Eventually([&] { return VideoPackets().size() >= 20; }, kWait));
  ASSERT_TRUE(Peer(R"({"cmd":"drop","every":10})").isObject());
  ASSERT_TRUE(StartStatistics());
  tFrontState s{};
  EXPECT_TRUE(WaitState(
      peer, [](const tFrontState& r) { return r.media[1].word[WEBRTC_ST_LOST] >= 3; }, &s))
      << "lost "
      << (tap_->Records(peer).empty() ? -1
                                      : tap_->Records(peer).back().media[1].word[WEBRTC_ST_LOST]);
}

// The encoder makes a key frame only every 300 frames (20 s): a subscriber that comes after
// the first one decodes only when its key-frame request reaches the publisher.
TEST_F(MediaTest, ALateSubscriberDecodesAndItsLeaveEndsItsMedia) {
  ASSERT_TRUE(StartPublisher(false));
  ASSERT_TRUE(Eventually(
      [&] { return Peer(R"({"cmd":"status"})")["sentVideo"].asInt() >= 30; }, kWait));
  const int32_t peer = JoinAndSubscribe();
  ASSERT_GT(peer, 0);
  CountDecoded(peer);
  EXPECT_TRUE(Eventually([&] { return Decoded() >= 5; }, kWait)) << Decoded();

  // Leaving stops the peer connection within the engine's bound (true) and nothing more
  // reaches the host.
  ASSERT_TRUE(engine_->leaveRoom());
  EXPECT_EQ(Peek(*engine_).clientState(), client_leaved);
  EXPECT_TRUE(pct::LivePeers().empty());
  const int packets = host_.observer.Frames(2) + host_.observer.Frames(3);
  const int decoded = Decoded();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host_.observer.Frames(2) + host_.observer.Frames(3), packets);
  EXPECT_EQ(Decoded(), decoded);
}

TEST_F(MediaTest, ThePublishersLeaveEndsTheSubscribersMedia) {
  ASSERT_TRUE(StartPublisher(false));
  const int32_t peer = JoinAndSubscribe();
  ASSERT_GT(peer, 0);
  ASSERT_TRUE(Eventually([&] { return VideoPackets().size() >= 20; }, kWait));

  ASSERT_TRUE(Peer(R"({"cmd":"leave"})")["ok"].asBool());
  EXPECT_TRUE(host_.WaitFor("onRemoteLeaved", nullptr, kWaitMs,
                            [](const HostEvent& e) { return e.uid == kPublisher; }));
  // Media ends: the subscription's peer connection is stopped and no packet reaches the host.
  EXPECT_TRUE(Eventually([&] { return pct::LivePeers().empty(); }, kWait));
  const int packets = host_.observer.Frames(2) + host_.observer.Frames(3);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host_.observer.Frames(2) + host_.observer.Frames(3), packets);
  // Packets still on their way when the stream's record went were written once at most.
  EXPECT_LE(ErrorReports("onRtpReceiverPacket - No corresponding stream"), 1);
  EXPECT_LE(ErrorReports("onRenderReceiverFrame - No corresponding stream"), 1);
}

// The media server ends mid-lesson: the subscription's lost media path reaches the log, the
// reports and the host, and its connection is stopped without waiting for a leave.
TEST_F(MediaTest, AMediaServerKilledMidLessonIsReportedAndEndsTheConnection) {
  ASSERT_TRUE(StartPublisher(false));
  const int32_t peer = JoinAndSubscribe();
  ASSERT_GT(peer, 0);
  ASSERT_TRUE(Eventually([&] { return VideoPackets().size() >= 20; }, kWait));
  const pid_t media = server_.ChildPid("devcloud_media");
  ASSERT_GT(media, 0);
  ASSERT_EQ(kill(media, SIGKILL), 0);

  HostEvent e;
  ASSERT_TRUE(host_.WaitFor("onError", &e, 2 * kWaitMs, [](const HostEvent& x) {
    return x.text.find("media path was lost") != std::string::npos;
  }));
  EXPECT_EQ(e.code, 33);
  EXPECT_EQ(ErrorReports("onPeerConnectionLost - the media path was lost"), 1);
  EXPECT_TRUE(Eventually(
      [&] {
        const auto live = pct::LivePeers();
        return std::find(live.begin(), live.end(), peer) == live.end();
      },
      kWait));
  for (const auto& s : Peek(*engine_).remoteStreams())
    if (s.uid == kPublisher) {
      EXPECT_EQ(s.peerId, 0);
    }
}

// Publish and unpublish again and again: no peer, thread or descriptor stays behind (and the
// sanitizer build finds no leak at exit). QVRTC_TEST_CYCLES sets the number of cycles.
TEST_F(MediaTest, PublishUnpublishCyclesLeaveNothingBehind) {
  const int cycles = getenv("QVRTC_TEST_CYCLES") ? atoi(getenv("QVRTC_TEST_CYCLES")) : 10;
  ASSERT_TRUE(Join());
  auto cycle = [&](int i) {
    SCOPED_TRACE(i);
    const int published = host_.CountOf("onPublished");
    const int unpublished = host_.CountOf("onUnPublished");
    ASSERT_TRUE(engine_->publish(nullptr, &kAttr));
    ASSERT_TRUE(host_.WaitCount("onPublished", published + 1, kWaitMs));
    const int32_t peer = Peek(*engine_).localStream().peerId;
    ASSERT_TRUE(Eventually([&] { return pct::VideoPackets(peer) > 0; }, kWait));
    ASSERT_TRUE(engine_->unPublish());
    ASSERT_TRUE(host_.WaitCount("onUnPublished", unpublished + 1, kWaitMs));
    ASSERT_TRUE(Eventually([&] { return pct::LivePeers().empty(); }, kWait));
  };
  // The first cycle brings up GStreamer's lasting threads and caches.
  cycle(0);
  std::this_thread::sleep_for(200ms);
  const int fds = CountEntries("/proc/self/fd");
  const int threads = CountEntries("/proc/self/task");
  for (int i = 1; i <= cycles && !HasFatalFailure(); ++i) cycle(i);
  EXPECT_EQ(Peek(*engine_).localStream().peerId, 0);
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") <= fds + 2; }, kWait))
      << CountEntries("/proc/self/fd") << " vs " << fds;
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") <= threads + 2; }, kWait))
      << CountEntries("/proc/self/task") << " vs " << threads;
  EXPECT_EQ(host_.CountOf("onError"), 0);
}

}  // namespace
