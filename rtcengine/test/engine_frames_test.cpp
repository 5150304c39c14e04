// The engine's frame and packet observers, fed straight from the manager's side: first-frame
// reports, the frame records and packet headers the host gets, the client-state gate and the
// look-up of the sending stream.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "engine_internal.h"
#include "engine_test_access.h"
#include "log_mgr.h"
#include "test_host.h"
#include "testing/temp_dir.h"

namespace {

using namespace qvrtc;

constexpr uint32_t kRemoteUid = 2002;
const QVRTC::RtcVideoAttribute kAttr{320, 320, 240, 240, 20, 15};

class FramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((data_.path() + "/TavrixData").c_str(), 0755);
    LogMgr::GetInstance()->ResetForTesting();
    engine_ = std::make_unique<CQvRtcEngineInternal>();
    engine_->setCallback(&host_, &host_.observer);
    // In the room with one remote stream, no server or manager behind it.
    Peek(*engine_).forceClientState(client_joining);
    SocketStreamDesc remote{7, kRemoteUid};
    SocketRoomInfo info;
    info.streams.push_back(&remote);
    engine_->onJoinRoomSuccess(engine_.get(), info);
    ASSERT_EQ(Peek(*engine_).clientState(), client_joined);
    ASSERT_TRUE(engine_->subscribe(nullptr, kRemoteUid, &kAttr));
    remotePeer_ = Peek(*engine_).remoteStreams().at(0).peerId;
    ASSERT_GT(remotePeer_, 0);
  }
  void TearDown() override {
    engine_.reset();
    LogMgr::GetInstance()->ResetForTesting();
  }
  int ReportCount(const std::string& name, const std::string& para = "") {
    int n = 0;
    for (const auto& r : Peek(*engine_).reports().Snapshot())
      n += r.eventName == name && r.para.find(para) != std::string::npos;
    return n;
  }
  int LogCount(const std::string& text) {
    std::ifstream in(data_.Data() + "log/qvrtc.log");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find(text) != std::string::npos;
    return n;
  }
  // Feeds one of each frame kind.
  void OneOfEach() {
    TWebrtc_AudioFrame a{};
    TWebrtc_VideoFrame v{};
    engine_->localCaptureAudioFrame(&a, 960);
    engine_->localCaptureVideoFrame(&v, 115200);
    engine_->localSendFrame(WEBRTC_MEDIA_AUDIO, 0, 0);
    engine_->localSendFrame(WEBRTC_MEDIA_VIDEO, 0, 0);
  }
  bool Packet(int kind, int peerId, const uint8_t* data = nullptr, int length = 0) {
    uint8_t header[84] = {};
    return engine_->onRtpReceiverPacket(kind, header, data, length, peerId, 0);
  }

  testsupport::DataFolder data_;
  qvrtc_test::TestHost host_;
  std::unique_ptr<CQvRtcEngineInternal> engine_;
  int32_t remotePeer_ = 0;
};

const char* const kFirstFrameReports[] = {"localCaptureAudioFrame", "localCaptureVideoFrame",
                                          "localSendAudioFrame", "localSendVideoFrame"};

TEST_F(FramesTest, EachFirstFrameIsReportedOncePerPublish) {
  // Before any publish: frames reach the host, nothing is reported.
  OneOfEach();
  EXPECT_EQ(host_.observer.Frames(0), 1);
  EXPECT_EQ(host_.observer.Frames(1), 1);
  for (const char* r : kFirstFrameReports) EXPECT_EQ(ReportCount(r), 0) << r;

  for (int publish = 1; publish <= 2; ++publish) {
    SCOPED_TRACE(publish);
    ASSERT_TRUE(engine_->publish(nullptr, &kAttr));
    for (int i = 0; i < 5; ++i) OneOfEach();
    for (const char* r : kFirstFrameReports) EXPECT_EQ(ReportCount(r), publish) << r;
  }
  // A send callback of another kind reports nothing.
  ASSERT_TRUE(engine_->publish(nullptr, &kAttr));
  EXPECT_TRUE(engine_->localSendFrame(5, 0, 0));
  for (const char* r : {"localSendAudioFrame", "localSendVideoFrame"}) EXPECT_EQ(ReportCount(r), 2);
}

TEST_F(FramesTest, CapturedFrameRecordsTakeTheirWordsInOrder) {
  TWebrtc_AudioFrame a;
  for (int i = 0; i < 8; ++i) a.word[i] = 100 + i;
  TWebrtc_VideoFrame v;
  for (int i = 0; i < 10; ++i) v.word[i] = 200 + i;
  EXPECT_TRUE(engine_->localCaptureAudioFrame(&a, 1920));
  EXPECT_TRUE(engine_->localCaptureVideoFrame(&v, 115200));

  int length = 0;
  QVRTC::RtcFrameInfo got = host_.observer.LastFrame(false, &length);
  EXPECT_EQ(length, 1920);
  const int32_t audio[8] = {100, 101, 102, 103, 104, 105, 107, 0};  // word 6 skipped, level last
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got.word[i], audio[i]) << i;
  got = host_.observer.LastFrame(true, &length);
  EXPECT_EQ(length, 115200);
  const int32_t video[8] = {200, 201, 204, 205, 206, 207, 208, 209};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got.word[i], video[i]) << i;
}

TEST_F(FramesTest, ReceivedPacketsReachTheHostWithHeaderAndUid) {
  uint8_t header[84];
  for (int i = 0; i < 84; ++i) header[i] = static_cast<uint8_t>(i + 1);
  const uint8_t payload[3] = {9, 8, 7};
  EXPECT_TRUE(
      engine_->onRtpReceiverPacket(WEBRTC_MEDIA_AUDIO, header, payload, 3, remotePeer_, 11));
  EXPECT_TRUE(
      engine_->onRtpReceiverPacket(WEBRTC_MEDIA_VIDEO, header, payload, 3, remotePeer_, 12));
  // Another kind goes nowhere but is no failure.
  EXPECT_TRUE(engine_->onRtpReceiverPacket(2, header, payload, 3, remotePeer_, 13));

  auto packets = host_.observer.Packets();
  ASSERT_EQ(packets.size(), 2u);
  for (size_t k = 0; k < packets.size(); ++k) {
    SCOPED_TRACE(k);
    const auto& p = packets[k];
    EXPECT_EQ(p.video, k == 1);
    EXPECT_EQ(p.uid, kRemoteUid);
    EXPECT_EQ(p.data, payload);
    EXPECT_EQ(p.length, 3);
    EXPECT_EQ(p.last, static_cast<int32_t>(11 + k));
    // The whole header but the three bytes after the first.
    EXPECT_EQ(p.header.bytes[0], 1);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(p.header.bytes[i], 0) << i;
    for (int i = 4; i < 84; ++i) EXPECT_EQ(p.header.bytes[i], i + 1) << i;
  }
  // A rendered remote frame is only looked up; the host's render slots abort if called.
  EXPECT_TRUE(engine_->onRenderReceiverFrame(WEBRTC_MEDIA_VIDEO, 320, 240, remotePeer_));
}

TEST_F(FramesTest, NothingPassesOutsideAJoinedRoom) {
  ASSERT_TRUE(engine_->publish(nullptr, &kAttr));
  for (int state : {client_joining, client_leaving, client_leaved}) {
    SCOPED_TRACE(state);
    Peek(*engine_).forceClientState(state);
    TWebrtc_AudioFrame a{};
    TWebrtc_VideoFrame v{};
    EXPECT_FALSE(engine_->localCaptureAudioFrame(&a, 960));
    EXPECT_FALSE(engine_->localCaptureVideoFrame(&v, 115200));
    EXPECT_FALSE(engine_->localSendFrame(WEBRTC_MEDIA_AUDIO, 0, 0));
    EXPECT_FALSE(engine_->localSendFrame(WEBRTC_MEDIA_VIDEO, 0, 0));
    EXPECT_FALSE(engine_->onRenderReceiverFrame(WEBRTC_MEDIA_VIDEO, 320, 240, 999));
    EXPECT_FALSE(Packet(WEBRTC_MEDIA_VIDEO, remotePeer_));
    EXPECT_FALSE(Packet(WEBRTC_MEDIA_VIDEO, 999));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(host_.observer.Frames(i), 0) << i;
  for (const char* r : kFirstFrameReports) EXPECT_EQ(ReportCount(r), 0) << r;
  EXPECT_EQ(ReportCount("errorInfo", "No corresponding stream"), 0);
  // Once joined again the flags are still armed.
  Peek(*engine_).forceClientState(client_joined);
  OneOfEach();
  for (const char* r : kFirstFrameReports) EXPECT_EQ(ReportCount(r), 1) << r;
}

// A peer whose stream record went away keeps sending until its stop completes: the failed
// look-up is written once per stream and handler, not once per frame or packet.
TEST_F(FramesTest, AStreamThatWentAwayIsReportedOnce) {
  engine_->onRemoveStream(engine_.get(), 7, kRemoteUid);
  ASSERT_TRUE(Peek(*engine_).remoteStreams().empty());
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(Packet(i % 2 ? WEBRTC_MEDIA_AUDIO : WEBRTC_MEDIA_VIDEO, remotePeer_));
    EXPECT_FALSE(engine_->onRenderReceiverFrame(WEBRTC_MEDIA_VIDEO, 320, 240, remotePeer_));
  }
  const std::string peer = "peerId = " + std::to_string(remotePeer_);
  EXPECT_EQ(
      ReportCount("errorInfo", "onRtpReceiverPacket - No corresponding stream was found. " + peer),
      1);
  EXPECT_EQ(ReportCount("errorInfo",
                        "onRenderReceiverFrame - No corresponding stream was found. " + peer),
            1);
  EXPECT_EQ(LogCount("No corresponding stream was found. " + peer), 2);
  EXPECT_EQ(host_.observer.Frames(2) + host_.observer.Frames(3), 0);

  // Another unknown peer is written once too.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(Packet(WEBRTC_MEDIA_VIDEO, 4242));
  EXPECT_EQ(ReportCount("errorInfo",
                        "onRtpReceiverPacket - No corresponding stream was found. "
                        "peerId = 4242"),
            1);
}

TEST_F(FramesTest, WithoutAPacketObserverPacketsAreNotLookedUp) {
  engine_->setCallback(&host_, nullptr);
  EXPECT_TRUE(Packet(WEBRTC_MEDIA_AUDIO, 4242));
  EXPECT_EQ(ReportCount("errorInfo"), 0);
  // Captured frames still give their first-frame reports.
  ASSERT_TRUE(engine_->publish(nullptr, &kAttr));
  OneOfEach();
  for (const char* r : kFirstFrameReports) EXPECT_EQ(ReportCount(r), 1) << r;
  EXPECT_EQ(host_.observer.Frames(0) + host_.observer.Frames(1), 0);
}

// Media threads deliver while the host publishes, subscribes and the server removes streams
// (the sanitizer stages watch for races).
TEST_F(FramesTest, MediaThreadsRunBesideTheHostsCalls) {
  std::atomic<bool> run{true};
  std::vector<std::thread> media;
  for (int t = 0; t < 3; ++t) {
    media.emplace_back([&, t] {
      TWebrtc_AudioFrame a{};
      TWebrtc_VideoFrame v{};
      uint8_t header[84] = {};
      while (run) {
        engine_->localCaptureAudioFrame(&a, 960);
        engine_->localCaptureVideoFrame(&v, 115200);
        engine_->localSendFrame(t % 2 ? WEBRTC_MEDIA_AUDIO : WEBRTC_MEDIA_VIDEO, 0, 0);
        engine_->onRtpReceiverPacket(WEBRTC_MEDIA_VIDEO, header, nullptr, 0, remotePeer_, 0);
        engine_->onRenderReceiverFrame(WEBRTC_MEDIA_VIDEO, 320, 240, remotePeer_);
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    engine_->publish(nullptr, &kAttr);
    engine_->subscribe(nullptr, kRemoteUid, &kAttr);
  }
  engine_->onRemoveStream(engine_.get(), 7, kRemoteUid);
  engine_->setCallback(&host_, nullptr);
  run = false;
  for (auto& t : media) t.join();
  EXPECT_GT(host_.observer.Frames(1), 0);
  // The threads' peer lost its record at the first new subscribe: written once at most.
  EXPECT_LE(ReportCount("errorInfo", "onRtpReceiverPacket"), 1);
  EXPECT_LE(ReportCount("errorInfo", "onRenderReceiverFrame"), 1);
}

}  // namespace
