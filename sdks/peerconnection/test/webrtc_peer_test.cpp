// The WebRTC wrapper's manager on its own: real offers and candidates from webrtcbin, the test
// switches for failures a real stack cannot produce on demand, custom capture, the tone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peerconnection/peerconnection_testing.h"
#include "peerconnection/webrtc_manager.h"
#include "quiet_observers.h"
#include "test_window.h"
#include "testing/polling.h"

namespace {

namespace pct = peerconnection_testing;
using testsupport::Eventually;
using namespace std::chrono_literals;

struct Event {
  int code;
  int peerId;
  std::string text;  // offer SDP or candidate
  std::string mid;
};

class Recorder final : public CWebrtc_ManagerObserver, public QuietFrameObserver {
 public:
  bool onEvent(int code, void* data) override {
    Event e{code, 0, {}, {}};
    if (data && (code == 96 || code == 97 || code >= 4113)) e.peerId = *static_cast<int32_t*>(data);
    if (data && code == WEBRTC_EVENT_OFFER)
      e.text = static_cast<TWebrtc_SessionDescription*>(data)->sdp;
    if (data && code == WEBRTC_EVENT_ICE_CANDIDATE) {
      e.text = static_cast<TWebrtc_IceCandidate*>(data)->candidate;
      e.mid = static_cast<TWebrtc_IceCandidate*>(data)->mid;
    }
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(e);
    cv_.notify_all();
    return true;
  }
  bool onState(tFrontState*, int) override { return true; }
  bool onReserved2() override { return true; }
  bool onReserved3() override { return true; }
  bool localCaptureAudioFrame(const TWebrtc_AudioFrame* a, int) override {
    if (a->word[1] == 48000) {
      ++audioFrames;
      maxLevel = std::max(maxLevel.load(), static_cast<int>(a->word[7]));
    }
    return true;
  }
  bool localCaptureVideoFrame(const TWebrtc_VideoFrame*, int) override {
    ++videoFrames;
    return true;
  }
  bool localSendFrame(int kind, int32_t, int32_t) override {
    if (kind == WEBRTC_MEDIA_VIDEO) ++sentVideo;
    return true;
  }

  // Waits for an event of `code` (and peer, when given) and returns it.
  bool Wait(int code, Event* out = nullptr, int peerId = 0, std::chrono::milliseconds bound = 10s) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, bound, [&] {
      for (auto& e : events_)
        if (e.code == code && (!peerId || e.peerId == peerId)) {
          if (out) *out = e;
          return true;
        }
      return false;
    });
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    events_.clear();
    audioFrames = videoFrames = sentVideo = maxLevel = 0;
  }
  std::atomic<int> audioFrames{0}, videoFrames{0}, sentVideo{0}, maxLevel{0};

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

Recorder g_rec;

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pct::Reset();
    pct::ForceSimulatedDevices(true);
    pct::SetIceAddresses({"127.0.0.1"});
    g_rec.Clear();
    m_ = GetWebrtcManager();
    m_->RegisterObserver(&g_rec);
    m_->SetFrameCallback(&g_rec);
    ASSERT_TRUE(m_->ManagerInit(GetWebrtcAudio(), GetWebrtcVideo()));
    ASSERT_TRUE(m_->KernelCreate(0, 0));
    ASSERT_TRUE(g_rec.Wait(WEBRTC_EVENT_MODULE_STARTED));
    TWebrtc_VideoSetting v{320, 240, 15, {}};
    m_->SetVideoAttribute(&v, &v, 0);
  }
  void TearDown() override {
    m_->KernelDestroy();
    EXPECT_TRUE(g_rec.Wait(WEBRTC_EVENT_MODULE_STOPPED));
    m_->ManagerUnInit();
    EXPECT_FALSE(pct::WorkerRunning());
    EXPECT_TRUE(pct::LivePeers().empty());
    m_->SetFrameCallback(nullptr);
    m_->RegisterObserver(nullptr);
    pct::Reset();
  }
  CWebrtc_Manager* m_ = nullptr;
};

TEST_F(PeerTest, OffersAreRealSessionDescriptionsFollowedByLoopbackCandidates) {
  struct Case {
    int mode;
    const char* direction;
  };
  for (const Case& c : {Case{1, "a=sendonly"}, Case{2, "a=recvonly"}}) {
    SCOPED_TRACE(c.mode);
    g_rec.Clear();
    const int peer = 10 + c.mode;
    ASSERT_TRUE(m_->StartPeerConnection(peer, c.mode, 0, 0));
    ASSERT_TRUE(g_rec.Wait(WEBRTC_EVENT_PEER_STARTED, nullptr, peer));
    ASSERT_TRUE(m_->CreateOffer(peer));
    Event offer, cand;
    ASSERT_TRUE(g_rec.Wait(WEBRTC_EVENT_OFFER, &offer, peer));
    ASSERT_TRUE(g_rec.Wait(WEBRTC_EVENT_ICE_CANDIDATE, &cand, peer));
    for (const char* part :
         {"v=0", "m=video", "VP8/90000", "m=audio", "OPUS/48000", "a=fingerprint:sha-256",
          "a=ice-ufrag:", "a=group:BUNDLE", c.direction})
      EXPECT_NE(offer.text.find(part), std::string::npos) << part << "\n" << offer.text;
    EXPECT_EQ(cand.text.rfind("candidate:", 0), 0u) << cand.text;
    EXPECT_NE(cand.text.find(" 127.0.0.1 "), std::string::npos) << cand.text;
    EXPECT_NE(cand.text.find("typ host"), std::string::npos);
    EXPECT_FALSE(cand.mid.empty());
    // The offer comes before any candidate.
    auto all = g_rec.Events();
    size_t offerAt = all.size(), firstCand = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].code == WEBRTC_EVENT_OFFER && offerAt == all.size()) offerAt = i;
      if (all[i].code == WEBRTC_EVENT_ICE_CANDIDATE && firstCand == all.size()) firstCand = i;
    }
    EXPECT_LT(offerAt, firstCand);
    // Something that is not a session description is refused; the peer goes on.
    TWebrtc_SessionDescription d{};
    d.peerId = peer;
    snprintf(d.type, sizeof d.type, "answer");
    snprintf(d.sdp, sizeof d.sdp, "hello");
    EXPECT_FALSE(m_->SetSdpInfo(2, &d));
    d.peerId = 999;
    snprintf(d.sdp, sizeof d.sdp, "%s", offer.text.c_str());
    EXPECT_FALSE(m_->SetSdpInfo(2, &d));  // no such peer
    ASSERT_TRUE(m_->StopPeerConnection(peer));
    ASSERT_TRUE(g_rec.Wait(WEBRTC_EVENT_PEER_STOPPED, nullptr, peer));
  }
  EXPECT_FALSE(m_->StopPeerConnection(11));  // already stopped
}

TEST_F(PeerTest, FailureSwitchesReachEveryErrorPath) {
  struct Case {
    const char* name;
    std::function<void()> arm;
    std::function<void(CWebrtc_Manager*)> check;
  };
  const std::vector<Case> cases = {
      {"start refused", [] { pct::SetResult(pct::OP_START_PEER, false); },
       [](CWebrtc_Manager* m) {
         EXPECT_FALSE(m->StartPeerConnection(1, 1, 0, 0));
         EXPECT_TRUE(pct::LivePeers().empty());
       }},
      {"start fails later",
       [] { pct::SetEventMode(WEBRTC_EVENT_PEER_STARTED, pct::EventMode::Fail); },
       [](CWebrtc_Manager* m) {
         ASSERT_TRUE(m->StartPeerConnection(2, 1, 0, 0));
         EXPECT_TRUE(g_rec.Wait(WEBRTC_EVENT_PEER_START_FAILED, nullptr, 2));
         EXPECT_FALSE(g_rec.Wait(WEBRTC_EVENT_PEER_STARTED, nullptr, 2, 300ms));
         EXPECT_TRUE(m->StopPeerConnection(2));
       }},
      {"offer refused", [] { pct::SetResult(pct::OP_CREATE_OFFER, false); },
       [](CWebrtc_Manager* m) {
         ASSERT_TRUE(m->StartPeerConnection(3, 2, 0, 0));
         EXPECT_FALSE(m->CreateOffer(3));
         EXPECT_FALSE(g_rec.Wait(WEBRTC_EVENT_OFFER, nullptr, 3, 300ms));
         EXPECT_TRUE(m->StopPeerConnection(3));
       }},
      {"answer refused", [] { pct::SetResult(pct::OP_SET_SDP, false); },
       [](CWebrtc_Manager* m) {
         ASSERT_TRUE(m->StartPeerConnection(4, 2, 0, 0));
         TWebrtc_SessionDescription d{};
         d.peerId = 4;
         snprintf(d.sdp, sizeof d.sdp, "v=0\r\n");
         EXPECT_FALSE(m->SetSdpInfo(2, &d));
         EXPECT_TRUE(m->StopPeerConnection(4));
       }},
      {"stop fails", [] { pct::SetEventMode(WEBRTC_EVENT_PEER_STOPPED, pct::EventMode::Fail); },
       [](CWebrtc_Manager* m) {
         ASSERT_TRUE(m->StartPeerConnection(5, 2, 0, 0));
         EXPECT_TRUE(m->StopPeerConnection(5));
         EXPECT_TRUE(g_rec.Wait(WEBRTC_EVENT_PEER_STOP_FAILED, nullptr, 5));
         EXPECT_TRUE(pct::LivePeers().empty());  // the pipeline is gone all the same
       }},
      {"stop refused", [] { pct::SetResult(pct::OP_STOP_PEER, false); },
       [](CWebrtc_Manager* m) {
         ASSERT_TRUE(m->StartPeerConnection(6, 2, 0, 0));
         EXPECT_FALSE(m->StopPeerConnection(6));
         EXPECT_EQ(pct::LivePeers(), std::vector<int>{6});
         pct::SetResult(pct::OP_STOP_PEER, true);
         EXPECT_TRUE(m->StopPeerConnection(6));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_rec.Clear();
    c.arm();
    c.check(m_);
    pct::Reset();
    pct::ForceSimulatedDevices(true);
    pct::SetIceAddresses({"127.0.0.1"});
  }
}

TEST_F(PeerTest, CustomCaptureTakesTheHostsFramesOfTheAgreedSize) {
  std::vector<uint8_t> frame(320 * 240 * 3 / 2, 90);
  EXPECT_FALSE(pct::PushVideoFrame(frame.data(), 320, 240));  // nobody takes frames yet
  pct::UseCustomCapture(true);
  ASSERT_TRUE(m_->StartPeerConnection(1, 1, 0, 0));
  EXPECT_FALSE(pct::PushVideoFrame(frame.data(), 640, 480));  // not the agreed size
  // Media flows (and the start result comes) only once the host's frames arrive.
  EXPECT_FALSE(g_rec.Wait(WEBRTC_EVENT_PEER_STARTED, nullptr, 1, 300ms));
  auto push = [&] { return pct::PushVideoFrame(frame.data(), 320, 240); };
  EXPECT_TRUE(Eventually([&] { return push() && g_rec.videoFrames >= 15; }));
  EXPECT_TRUE(g_rec.Wait(WEBRTC_EVENT_PEER_STARTED, nullptr, 1));
  EXPECT_GT(g_rec.sentVideo.load(), 0);
  EXPECT_GT(pct::VideoPackets(1), 0u);
  // Muted video hands the host no captured frame (the one in hand when muting aside), while
  // the host goes on pushing at its frame rate; unmuted, the frames come again.
  ASSERT_TRUE(m_->MuteLocalVideo(true));
  const int before = g_rec.videoFrames;
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(push());
    std::this_thread::sleep_for(15ms);  // the host's frame rate, not a wait for the peer
  }
  EXPECT_LE(g_rec.videoFrames.load(), before + 1);
  ASSERT_TRUE(m_->MuteLocalVideo(false));
  EXPECT_TRUE(Eventually([&] { return push() && g_rec.videoFrames > before + 5; }));
}

// A tap replaced while one of its calls runs: the change returns only after that call, so a
// test may let go of what its tap uses as soon as it has cleared the tap.
TEST_F(PeerTest, ClearingATapWaitsForItsCallUnderWay) {
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  int callsAfterClear = 0;
  std::atomic<bool> cleared{false};
  auto letGo = [&] {
    std::lock_guard<std::mutex> g(m);
    release = true;
    cv.notify_all();
  };
  struct Ending {
    std::function<void()> f;
    ~Ending() { f(); }
  } ending{[&] {
    letGo();
    pct::SetPacketTap(nullptr);
  }};
  pct::SetPacketTap([&](const pct::PacketInfo&) {
    std::unique_lock<std::mutex> l(m);
    if (cleared) ++callsAfterClear;
    if (release) return;
    inside = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  ASSERT_TRUE(m_->StartPeerConnection(1, 1, 0, 0));
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return inside; }));
  }
  std::thread clearer([&] {
    pct::SetPacketTap(nullptr);
    cleared = true;
  });
  // Held inside the call, the change has not returned (a look after a while, not a wait).
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(cleared);
  letGo();
  clearer.join();
  EXPECT_TRUE(cleared);
  // Every call that began before the change ended before it returned.
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(callsAfterClear, 0);
}

TEST_F(PeerTest, PublisherPreviewDrawsIntoItsWindowAndIgnoresAMissingOne) {
  TestWindow w;
  ASSERT_NE(w.id(), 0u) << "no X display";
  ASSERT_LT(w.Brightness(), 20);  // black before
  pct::UseCustomCapture(true);
  ASSERT_TRUE(m_->StartPeerConnection(1, 1, static_cast<intptr_t>(w.id()), 0));
  // A window that does not exist: the peer runs without a preview.
  ASSERT_TRUE(m_->StartPeerConnection(2, 1, 0x3fffffff, 0));
  std::vector<uint8_t> frame(320 * 240 * 3 / 2, 128);
  std::memset(frame.data(), 220, 320 * 240);  // light grey
  int brightness = -1, pushes = 0;
  EXPECT_TRUE(Eventually([&] {
    pct::PushVideoFrame(frame.data(), 320, 240);
    if (++pushes % 10 == 0) brightness = w.Brightness();
    return brightness >= 150;
  })) << brightness;
  EXPECT_TRUE(g_rec.Wait(WEBRTC_EVENT_PEER_STARTED, nullptr, 1));
  EXPECT_TRUE(g_rec.Wait(WEBRTC_EVENT_PEER_STARTED, nullptr, 2));
  // The window goes away while frames keep coming: the peer goes on.
  w.Destroy();
  const int before = g_rec.videoFrames;
  EXPECT_TRUE(Eventually([&] {
    pct::PushVideoFrame(frame.data(), 320, 240);
    return g_rec.videoFrames > before + 5;
  }));
}

TEST_F(PeerTest, APublisherWhoseMediaNeverFlowsFailsToStart) {
  pct::UseCustomCapture(true);  // and no frame ever comes
  ASSERT_TRUE(m_->StartPeerConnection(8, 1, 0, 0));
  EXPECT_TRUE(g_rec.Wait(WEBRTC_EVENT_PEER_START_FAILED, nullptr, 8, 8s));
  EXPECT_FALSE(g_rec.Wait(WEBRTC_EVENT_PEER_STARTED, nullptr, 8, 10ms));
  EXPECT_TRUE(m_->StopPeerConnection(8));
}

TEST_F(PeerTest, APublisherStartedWithItsVideoMutedSendsBlackPictures) {
  ASSERT_TRUE(m_->MuteLocalVideo(true));
  ASSERT_TRUE(m_->StartPeerConnection(9, 1, 0, 0));
  EXPECT_TRUE(g_rec.Wait(WEBRTC_EVENT_PEER_STARTED, nullptr, 9));
  EXPECT_FALSE(g_rec.Wait(WEBRTC_EVENT_PEER_START_FAILED, nullptr, 9, 10ms));
  EXPECT_GT(pct::VideoPackets(9), 0u);     // the pictures go on
  EXPECT_EQ(g_rec.videoFrames.load(), 0);  // but nothing is captured while muted
  ASSERT_TRUE(m_->MuteLocalVideo(false));
  ASSERT_TRUE(m_->StopPeerConnection(9));
  ASSERT_TRUE(g_rec.Wait(WEBRTC_EVENT_PEER_STOPPED, nullptr, 9));
}

TEST_F(PeerTest, ToneWithoutAMicrophoneAndAudioMute) {
  ASSERT_TRUE(m_->StartPeerConnection(7, 1, 0, 0));
  ASSERT_TRUE(g_rec.Wait(WEBRTC_EVENT_PEER_STARTED, nullptr, 7));
  EXPECT_TRUE(Eventually([] { return g_rec.audioFrames >= 20; }, 5s));
  EXPECT_GT(g_rec.maxLevel.load(), 5);
  // Muted audio reports level 0 (from the block after the one in hand when muting).
  ASSERT_TRUE(m_->MuteLocalAudio(true));
  int frames = g_rec.audioFrames;
  ASSERT_TRUE(Eventually([&] { return g_rec.audioFrames >= frames + 2; }));
  g_rec.maxLevel = 0;
  frames = g_rec.audioFrames;
  EXPECT_TRUE(Eventually([&] { return g_rec.audioFrames >= frames + 10; }));
  EXPECT_EQ(g_rec.maxLevel.load(), 0);
  ASSERT_TRUE(m_->MuteLocalAudio(false));
  ASSERT_TRUE(m_->StopPeerConnection(7));
  ASSERT_TRUE(g_rec.Wait(WEBRTC_EVENT_PEER_STOPPED, nullptr, 7));
}

}  // namespace
