// The WebRTC wrapper on real webrtcbin, through devcloud's signalling server and its media
// server (an SFU on webrtcbin), on loopback. Two users of one room, each with a signalling
// socket of its own, share the process's one manager: peer 1 publishes, later peers subscribe.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peerconnection/peerconnection_testing.h"
#include "peerconnection/webrtc_manager.h"
#include "quiet_observers.h"
#include "qvlibwebsocket/qv_socket.h"
#include "qvlibwebsocket/qvlibwebsocket_testing.h"
#include "test_window.h"
#include "testing/devcloud_signalling.h"
#include "testing/ignoring_socket_handler.h"
#include "testing/marked_frames.h"
#include "testing/polling.h"
#include "testing/temp_dir.h"

namespace {

using testsupport::CountEntries;
using testsupport::Eventually;

namespace pct = peerconnection_testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kW = 320, kH = 240, kFps = 15;

// Receives the manager's events and routes them to the user owning the peer.
class Events final : public CWebrtc_ManagerObserver, public QuietFrameObserver {
 public:
  struct Route {
    std::function<void(int code, void* data)> fn;
  };
  void Bind(int peerId, std::function<void(int, void*)> fn) {
    std::lock_guard<std::mutex> g(m_);
    routes_[peerId] = std::move(fn);
  }
  void Unbind(int peerId) {
    std::lock_guard<std::mutex> g(m_);
    routes_.erase(peerId);
  }
  bool Wait(int code, std::chrono::milliseconds bound = 10s) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, bound, [&] { return codes_.count(code) > 0; });
  }
  int CodeCount(int code) {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(codes_.count(code));
  }
  int PeerCodeCount(int peerId, int code) {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(peerCodes_.count({peerId, code}));
  }
  // Also waits for a route call under way: the users it routes to may go afterwards.
  void Clear() {
    std::unique_lock<std::mutex> g(m_);
    routes_.clear();
    cv_.wait(g, [&] { return routeCalls_ == 0; });
    codes_.clear();
    peerCodes_.clear();
    states_.clear();
    renderFrames_.clear();
    rtpIn_.clear();
    captured_ = 0;
  }
  std::vector<tFrontState> LastState(int peerId) {
    std::lock_guard<std::mutex> g(m_);
    std::vector<tFrontState> out;
    for (auto& s : states_)
      if (s.peerId == peerId) out.push_back(s);
    return out;
  }
  void ClearStates() {
    std::lock_guard<std::mutex> g(m_);
    states_.clear();
  }
  int RenderFrames(int peerId) {
    std::lock_guard<std::mutex> g(m_);
    return renderFrames_[peerId];
  }
  std::vector<TWebrtc_RtpHeader> RtpIn(int peerId) {
    std::lock_guard<std::mutex> g(m_);
    return rtpIn_[peerId];
  }
  int Captured() { return captured_; }

  bool onEvent(int code, void* data) override {
    std::function<void(int, void*)> fn;
    {
      std::lock_guard<std::mutex> g(m_);
      codes_.insert(code);
      if (data && (code == 96 || code == 97 || code >= 4113)) {
        const int peerId = *static_cast<int32_t*>(data);
        peerCodes_.insert({peerId, code});
        auto it = routes_.find(peerId);
        if (it != routes_.end()) {
          fn = it->second;
          ++routeCalls_;
        }
      }
      cv_.notify_all();
    }
    if (fn) {
      fn(code, data);
      std::lock_guard<std::mutex> g(m_);
      --routeCalls_;
      cv_.notify_all();
    }
    return true;
  }
  bool onState(tFrontState* records, int count) override {
    std::lock_guard<std::mutex> g(m_);
    states_.insert(states_.end(), records, records + count);
    cv_.notify_all();
    return true;
  }
  bool onReserved2() override { return true; }
  bool onReserved3() override { return true; }
  bool localCaptureVideoFrame(const TWebrtc_VideoFrame* f, int length) override {
    if (f->word[1] == kW && f->word[4] == kH && length == kW * kH * 3 / 2) ++captured_;
    return true;
  }
  bool onRenderReceiverFrame(int kind, int32_t w, int32_t h, int peerId) override {
    std::lock_guard<std::mutex> g(m_);
    if (kind == WEBRTC_MEDIA_VIDEO && w == kW && h == kH) ++renderFrames_[peerId];
    return true;
  }
  bool onRtpReceiverPacket(int kind, const uint8_t* header, const uint8_t*, int, int peerId,
                           int32_t) override {
    if (kind != WEBRTC_MEDIA_VIDEO) return true;
    TWebrtc_RtpHeader h;
    std::memcpy(&h, header, sizeof h);
    std::lock_guard<std::mutex> g(m_);
    auto& v = rtpIn_[peerId];
    if (v.size() < 5000) v.push_back(h);
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::multiset<int> codes_;
  std::multiset<std::pair<int, int>> peerCodes_;
  std::map<int, std::function<void(int, void*)>> routes_;
  int routeCalls_ = 0;  // route functions running outside m_
  std::vector<tFrontState> states_;
  std::map<int, int> renderFrames_;
  std::map<int, std::vector<TWebrtc_RtpHeader>> rtpIn_;
  std::atomic<int> captured_{0};
};

Events g_events;

// One user of the room: a signalling socket driving the manager as the engine does.
class User final : public testsupport::IgnoringSocketHandler {
 public:
  User(const std::string& url, uint32_t uid) : url_(url), uid_(uid) {
    socket_ = CreateQvSocket(this);
  }
  ~User() { DestroyQvSocket(socket_); }

  bool Join() {
    std::string token =
        socket_->getToken(url_, "sfu-room", "user", uid_, "presenter", "teacher", 45, "linux",
                          "1.0", "b", "erizo", "TYPE_ONE2ONE_LESSON", 2);
    if (token.empty() || !socket_->connect(token, {})) return false;
    {
      std::unique_lock<std::mutex> l(m_);
      if (!cv_.wait_for(l, 10s, [&] { return connected_; })) return false;
    }
    if (!socket_->joinRoom(token, 45)) return false;
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, 10s, [&] { return joined_; });
  }
  void Leave() { socket_->disConnectSync(); }

  // Publishes (peer mode 1) or subscribes to the user's stream (mode 2) with the given peerId;
  // true once the server said ready.
  bool Publish(int peerId) {
    Prepare(peerId, 1);
    return socket_->publish(uid_) && WaitReady();
  }
  bool Subscribe(int peerId, uint32_t publisher, uint32_t window = 0) {
    int64_t id = StreamOf(publisher);
    if (id < 0) return false;
    Prepare(peerId, 2);
    window_ = window;
    return socket_->subscribe(id) && WaitReady();
  }
  // Ends the stream on the server (unpublish or unsubscribe), then stops the peer.
  bool Unpublish() { return Leave(&CQvSocket::unPublish); }
  bool Unsubscribe() { return Leave(&CQvSocket::unSubscribe); }
  int64_t StreamOf(uint32_t publisher) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, 10s, [&] { return streams_.count(publisher) > 0; });
    auto it = streams_.find(publisher);
    return it == streams_.end() ? -1 : it->second;
  }
  bool Failed() {
    std::lock_guard<std::mutex> g(m_);
    return failed_;
  }

  // Socket events.
  void onConnected(void*) override {
    Set([&] { connected_ = true; });
  }
  void onJoinRoomSuccess(void*, SocketRoomInfo info) override {
    Set([&] {
      for (auto* s : info.streams) streams_[s->uid] = s->streamId;
      joined_ = true;
    });
  }
  void onStarted(void*, int kind, int64_t streamId, uint32_t) override {
    int peer, mode;
    {
      std::lock_guard<std::mutex> g(m_);
      streamId_ = streamId;
      peer = peerId_;
      mode = mode_;
    }
    if ((kind == QVSOCKET_KIND_PUBLISH) != (mode == 1)) return;
    CWebrtc_Manager* m = GetWebrtcManager();
    TWebrtc_VideoSetting v{kW, kH, kFps, {}};
    m->SetVideoAttribute(&v, &v, 0);
    if (!m->StartPeerConnection(peer, mode, 0, window_)) Set([&] { failed_ = true; });
  }
  void onAnswer(void*, const SocketAnswerInfo* a) override {
    TWebrtc_SessionDescription d;
    std::memset(&d, 0, sizeof d);
    {
      std::lock_guard<std::mutex> g(m_);
      d.peerId = peerId_;
    }
    snprintf(d.type, sizeof d.type, "%s", a->sdpType.c_str());
    snprintf(d.sdp, sizeof d.sdp, "%s", a->sdp.c_str());
    if (!GetWebrtcManager()->SetSdpInfo(2, &d)) Set([&] { failed_ = true; });
  }
  void onAddStream(void*, const SocketStreamDesc* s) override {
    Set([&] { streams_[s->uid] = s->streamId; });
  }
  void onRemoveStream(void*, int64_t, uint32_t uid) override {
    Set([&] { streams_.erase(uid); });
  }
  void onReady(void*, int, int64_t, uint32_t) override {
    Set([&] { ready_ = true; });
  }
  void onError(void*, int type, const SocketErrorInfo*) override {
    if (type >= QVSOCKET_ERR_PUBLISH) Set([&] { failed_ = true; });
  }

 private:
  std::string url_;
  uint32_t uid_;
  CQvSocket* socket_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  bool connected_ = false, joined_ = false, ready_ = false, failed_ = false;
  std::map<uint32_t, int64_t> streams_;
  int64_t streamId_ = -1;
  int peerId_ = 0, mode_ = 0;
  std::atomic<uint32_t> window_{0};

  template <class F>
  void Set(F f) {
    std::lock_guard<std::mutex> g(m_);
    f();
    cv_.notify_all();
  }
  void Prepare(int peerId, int mode) {
    {
      std::lock_guard<std::mutex> g(m_);
      peerId_ = peerId;
      mode_ = mode;
      ready_ = false;
      streamId_ = -1;
    }
    // Manager events of this peer, as the engine handles them.
    g_events.Bind(peerId, [this, peerId](int code, void* data) {
      CWebrtc_Manager* m = GetWebrtcManager();
      int64_t stream;
      {
        std::lock_guard<std::mutex> g(m_);
        stream = streamId_;
      }
      if (code == WEBRTC_EVENT_PEER_STARTED) {
        if (!m->CreateOffer(peerId)) Set([&] { failed_ = true; });
      } else if (code == WEBRTC_EVENT_OFFER) {
        socket_->sendOffer(stream, static_cast<TWebrtc_SessionDescription*>(data)->sdp);
      } else if (code == WEBRTC_EVENT_ICE_CANDIDATE) {
        auto* c = static_cast<TWebrtc_IceCandidate*>(data);
        socket_->sendCandidate(stream, std::string("a=") + c->candidate, c->mid, c->mlineIndex);
      } else if (code == WEBRTC_EVENT_PEER_START_FAILED) {
        Set([&] { failed_ = true; });
      }
    });
  }
  bool WaitReady() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, 15s, [&] { return ready_ || failed_; }) && ready_;
  }
  bool Leave(bool (CQvSocket::*end)(int64_t)) {
    int64_t id;
    int peer;
    {
      std::lock_guard<std::mutex> g(m_);
      id = streamId_;
      peer = peerId_;
    }
    (socket_->*end)(id);
    return StopPeer(peer);
  }
  bool StopPeer(int peer) {
    const int before = g_events.PeerCodeCount(peer, WEBRTC_EVENT_PEER_STOPPED);
    if (!GetWebrtcManager()->StopPeerConnection(peer)) return false;
    g_events.Unbind(peer);
    return Eventually(
        [&] { return g_events.PeerCodeCount(peer, WEBRTC_EVENT_PEER_STOPPED) > before; }, 5s);
  }
};

class SfuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pct::Reset();
    pct::ForceSimulatedDevices(true);
    pct::SetIceAddresses({"127.0.0.1"});
    qvlibwebsocket_testing::Reset();
    qvlibwebsocket_testing::SetCaFile(testsupport::TestCaDir() + "/ca.pem");
    g_events.Clear();
    ASSERT_TRUE(server_.Start(
        testsupport::TestCaDir() + "/server.pem", testsupport::TestCaDir() + "/server-key.pem",
        {"--media-server", testsupport::BuildDir() + "/bin/devcloud_media_server"}));
    CWebrtc_Manager* m = GetWebrtcManager();
    m->RegisterObserver(&g_events);
    m->SetFrameCallback(&g_events);
    ASSERT_TRUE(m->ManagerInit(GetWebrtcAudio(), GetWebrtcVideo()));
    ASSERT_TRUE(m->KernelCreate(0, 0));
    ASSERT_TRUE(g_events.Wait(WEBRTC_EVENT_MODULE_STARTED));
  }
  void TearDown() override {
    pct::SetRemoteFrameTap(nullptr);
    pct::SetPacketTap(nullptr);
    // The manager's events must find no user that is gone.
    g_events.Clear();
    users_.clear();
    CWebrtc_Manager* m = GetWebrtcManager();
    const auto start = Clock::now();
    m->KernelDestroy();
    if (!g_events.Wait(WEBRTC_EVENT_MODULE_STOPPED, 60s)) {
      // A peer's stop is stuck on the worker, which ManagerUnInit would wait for without end.
      ADD_FAILURE() << "the module did not stop within 60 s";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    m->ManagerUnInit();
    // Every pipeline of the peers still running stopped (a bound against a hang only).
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_FALSE(pct::WorkerRunning());
    m->RegisterObserver(nullptr);
    m->SetFrameCallback(nullptr);
    server_.Stop();
    pct::Reset();
  }
  User& NewUser(uint32_t uid) {
    users_.push_back(std::make_unique<User>(server_.url(), uid));
    return *users_.back();
  }
  std::thread PushFrames(std::atomic<bool>& run, std::atomic<int>& pushed) {
    return std::thread([&run, &pushed] {
      auto next = Clock::now();
      for (int i = 0; run; ++i) {
        auto f = testsupport::MarkedFrame(i, kW, kH);
        if (pct::PushVideoFrame(f.data(), kW, kH)) ++pushed;
        next += std::chrono::milliseconds(1000 / kFps);
        std::this_thread::sleep_until(next);
      }
    });
  }
  tFrontState StateOf(int peerId) {
    g_events.ClearStates();
    EXPECT_TRUE(GetWebrtcManager()->RequestState());
    std::vector<tFrontState> s;
    Eventually([&] { return !(s = g_events.LastState(peerId)).empty(); }, 3s);
    return s.empty() ? tFrontState{} : s.back();
  }

  testsupport::DevcloudSignalling server_;
  std::vector<std::unique_ptr<User>> users_;
};

TEST_F(SfuTest, MarkedPixelsSequenceNumbersAndCountersSurviveTheMediaServer) {
  pct::UseCustomCapture(true);
  std::mutex m;
  std::set<int> levels;
  int frames = 0;
  std::map<std::pair<uint16_t, uint32_t>, int> sent;  // (sequence, timestamp) of video packets
  std::vector<pct::PacketInfo> received;
  // However the test ends, its taps are gone before what they use: media threads run on until
  // the tear-down stops the peers.
  struct TapsCleared {
    ~TapsCleared() {
      pct::SetRemoteFrameTap(nullptr);
      pct::SetPacketTap(nullptr);
    }
  } tapsCleared;
  pct::SetRemoteFrameTap([&](int peerId, const uint8_t* i420, int w, int h) {
    if (peerId != 2 || w != kW || h != kH) return;
    std::lock_guard<std::mutex> g(m);
    ++frames;
    levels.insert(testsupport::BlockLevel(i420, kW));
  });
  pct::SetPacketTap([&](const pct::PacketInfo& p) {
    if (p.kind != WEBRTC_MEDIA_VIDEO) return;
    std::lock_guard<std::mutex> g(m);
    if (p.outgoing && p.peerId == 1)
      sent[{p.sequence, p.timestamp}] = p.payloadLength;
    else if (!p.outgoing && p.peerId == 2 && received.size() < 2000)
      received.push_back(p);
  });

  User& pub = NewUser(1001);
  User& sub = NewUser(1002);
  ASSERT_TRUE(pub.Join());
  ASSERT_TRUE(sub.Join());
  std::atomic<bool> run{true};
  std::atomic<int> pushed{0};
  std::thread pusher = PushFrames(run, pushed);
  struct PusherStopped {
    std::atomic<bool>& run;
    std::thread& thread;
    ~PusherStopped() {
      run = false;
      if (thread.joinable()) thread.join();
    }
  } pusherStopped{run, pusher};
  TestWindow window;  // the subscriber's video window
  ASSERT_NE(window.id(), 0u) << "no X display";
  ASSERT_LT(window.Brightness(), 20);
  ASSERT_TRUE(pub.Publish(1));
  ASSERT_TRUE(sub.Subscribe(2, 1001, window.id()));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(m);
    return frames >= 20 && received.size() >= 40;
  }));
  // The decoded frames are drawn (the ramp moves, so some frame lights the window's centre).
  EXPECT_TRUE(Eventually([&] { return window.Brightness() > 60; }, 3s)) << window.Brightness();
  tFrontState pub1 = StateOf(1), sub1 = StateOf(2);
  // The second records span a frame-rate window (half a second at least) and new packets of
  // both media on both sides.
  const auto firstAt = Clock::now();
  const uint64_t packets[4] = {pct::AudioPackets(1), pct::VideoPackets(1), pct::AudioPackets(2),
                               pct::VideoPackets(2)};
  ASSERT_TRUE(Eventually([&] {
    return Clock::now() - firstAt >= 600ms && pct::AudioPackets(1) > packets[0] &&
           pct::VideoPackets(1) > packets[1] && pct::AudioPackets(2) > packets[2] &&
           pct::VideoPackets(2) > packets[3];
  }));
  tFrontState pub2 = StateOf(1), sub2 = StateOf(2);
  run = false;
  pusher.join();
  pct::SetRemoteFrameTap(nullptr);
  pct::SetPacketTap(nullptr);

  std::lock_guard<std::mutex> g(m);
  // Every decoded block carries one of the levels sent (VP8 keeps a flat block within a few
  // steps), and the levels change from frame to frame.
  int matched = 0;
  for (int level : levels) matched += testsupport::IsMarkLevel(level);
  EXPECT_GE(levels.size(), 5u);
  EXPECT_EQ(matched, static_cast<int>(levels.size()));
  EXPECT_GE(g_events.Captured(), 20);
  EXPECT_GE(g_events.RenderFrames(2), 20);

  // The subscriber sees the publisher's own sequence numbers, timestamps and payload sizes.
  int same = 0;
  for (const auto& p : received) {
    auto it = sent.find({p.sequence, p.timestamp});
    if (it != sent.end() && it->second == p.payloadLength) ++same;
  }
  EXPECT_EQ(same, static_cast<int>(received.size()));
  // The frame observer got the same headers.
  auto headers = g_events.RtpIn(2);
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(headers.front().payloadType, 96);
  EXPECT_TRUE(sent.count({headers.front().sequenceNumber, headers.front().timestamp}));
  EXPECT_GE(headers.front().headerLength, 12);

  // Counters rise between two state requests; nothing lost on loopback.
  for (int b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(pub2.media[b].mode, TWebrtc_ST_Media::SEND);
    EXPECT_EQ(sub2.media[b].mode, TWebrtc_ST_Media::RECEIVE);
    EXPECT_EQ(pub2.media[b].mediaType, b == 0 ? TWebrtc_ST_Media::AUDIO : TWebrtc_ST_Media::VIDEO);
    EXPECT_GT(pub2.media[b].sentPackets, pub1.media[b].sentPackets);
    EXPECT_GT(pub2.media[b].sentBytes, pub1.media[b].sentBytes);
    EXPECT_GT(sub2.media[b].recvPackets, sub1.media[b].recvPackets);
    EXPECT_GT(sub2.media[b].recvBytes, sub1.media[b].recvBytes);
    EXPECT_GT(pub2.media[b].timestamp, pub1.media[b].timestamp);
  }
  // Nothing lost on loopback; audio, which has no retransmission, may lose a little when the
  // machine is starved of processor time.
  EXPECT_EQ(sub2.media[1].word[WEBRTC_ST_LOST], 0);
  EXPECT_LE(sub2.media[0].word[WEBRTC_ST_LOST], sub2.media[0].recvPackets / 10 + 1);
  EXPECT_EQ(sub2.media[1].word[WEBRTC_ST_RECV_WIDTH], kW);
  EXPECT_EQ(sub2.media[1].word[WEBRTC_ST_RECV_HEIGHT], kH);
  EXPECT_GT(sub2.media[1].word[WEBRTC_ST_RECV_FPS], 0);
  // The receiver's delay is its own measurement (jitter buffer plus half a round trip); a
  // sender's is its RTCP round trip once one came back, else "not measured".
  for (int b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    EXPECT_GE(sub2.media[b].word[WEBRTC_ST_DELAY], 0);
    EXPECT_LT(sub2.media[b].word[WEBRTC_ST_DELAY], 2000);
    EXPECT_GE(pub2.media[b].word[WEBRTC_ST_DELAY], -1);
    EXPECT_LT(pub2.media[b].word[WEBRTC_ST_DELAY], 2000);
  }
  EXPECT_FALSE(pub.Failed());
  EXPECT_FALSE(sub.Failed());
}

// The media server ends mid-lesson: both connections notice their lost media path (nothing
// comes back any more) and say so, and stop as usual.
TEST_F(SfuTest, KillingTheMediaServerLosesEveryMediaPath) {
  User& pub = NewUser(1001);
  User& sub = NewUser(1002);
  ASSERT_TRUE(pub.Join());
  ASSERT_TRUE(sub.Join());
  ASSERT_TRUE(pub.Publish(1));
  ASSERT_TRUE(sub.Subscribe(2, 1001));
  ASSERT_TRUE(Eventually([&] { return g_events.RenderFrames(2) >= 5; }));
  // Media flows past the silence bound without a loss.
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(g_events.CodeCount(WEBRTC_EVENT_PEER_LOST), 0);
  const pid_t media = server_.ChildPid("devcloud_media");
  ASSERT_GT(media, 0);
  ASSERT_EQ(kill(media, SIGKILL), 0);
  EXPECT_TRUE(Eventually(
      [&] {
        return g_events.PeerCodeCount(1, WEBRTC_EVENT_PEER_LOST) > 0 &&
               g_events.PeerCodeCount(2, WEBRTC_EVENT_PEER_LOST) > 0;
      },
      25s));
  for (int peer : {1, 2}) {
    EXPECT_TRUE(GetWebrtcManager()->StopPeerConnection(peer));
    EXPECT_TRUE(Eventually(
        [&] { return g_events.PeerCodeCount(peer, WEBRTC_EVENT_PEER_STOPPED) > 0; }, 5s));
  }
}

// With the silence watch held off, ICE alone notices the media server gone (its keepalives get
// no reply): the same lost-path event comes for both connections, and they stop as usual.
TEST_F(SfuTest, AnIceFailureLosesTheMediaPathAsSilenceDoes) {
  pct::SetMediaSilenceBound(10 * 60 * 1000);
  User& pub = NewUser(1001);
  User& sub = NewUser(1002);
  ASSERT_TRUE(pub.Join());
  ASSERT_TRUE(sub.Join());
  ASSERT_TRUE(pub.Publish(1));
  ASSERT_TRUE(sub.Subscribe(2, 1001));
  ASSERT_TRUE(Eventually([&] { return g_events.RenderFrames(2) >= 5; }));
  const pid_t media = server_.ChildPid("devcloud_media");
  ASSERT_GT(media, 0);
  ASSERT_EQ(kill(media, SIGKILL), 0);
  // libnice gives up on a peer 50 s after its last answer.
  EXPECT_TRUE(Eventually(
      [&] {
        return g_events.PeerCodeCount(1, WEBRTC_EVENT_PEER_LOST) > 0 &&
               g_events.PeerCodeCount(2, WEBRTC_EVENT_PEER_LOST) > 0;
      },
      75s));
  EXPECT_EQ(g_events.PeerCodeCount(1, WEBRTC_EVENT_PEER_LOST), 1);
  EXPECT_EQ(g_events.PeerCodeCount(2, WEBRTC_EVENT_PEER_LOST), 1);
  for (int peer : {1, 2}) {
    EXPECT_TRUE(GetWebrtcManager()->StopPeerConnection(peer));
    EXPECT_TRUE(Eventually(
        [&] { return g_events.PeerCodeCount(peer, WEBRTC_EVENT_PEER_STOPPED) > 0; }, 5s));
  }
}

TEST_F(SfuTest, LossRisesWhenEveryTenthPacketIsDropped) {
  User& pub = NewUser(1001);
  User& sub = NewUser(1002);
  ASSERT_TRUE(pub.Join());
  ASSERT_TRUE(sub.Join());
  ASSERT_TRUE(pub.Publish(1));
  ASSERT_TRUE(sub.Subscribe(2, 1001));
  ASSERT_TRUE(Eventually([&] { return g_events.RenderFrames(2) >= 5; }));
  pct::DropEveryNthVideoPacket(10);
  int lost = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        lost = StateOf(2).media[1].word[WEBRTC_ST_LOST];
        return lost >= 3;
      },
      8s))
      << "lost " << lost;
  // Audio is left alone (the probe drops video only); audio has no retransmission, so a
  // starved machine may lose a little of it even on loopback.
  const tFrontState st = StateOf(2);
  EXPECT_LE(st.media[0].word[WEBRTC_ST_LOST], st.media[0].recvPackets / 10 + 1);
}

TEST_F(SfuTest, LateSubscriberDecodesAndLeavingEndsMedia) {
  // The encoder makes a key frame only every 300 frames (20 s here): a subscriber joining
  // later decodes only when its key-frame request reaches the publisher.
  User& pub = NewUser(1001);
  User& early = NewUser(1002);
  User& late = NewUser(1003);
  ASSERT_TRUE(pub.Join());
  ASSERT_TRUE(early.Join());
  ASSERT_TRUE(pub.Publish(1));
  ASSERT_TRUE(early.Subscribe(2, 1001));
  ASSERT_TRUE(Eventually([&] { return g_events.RenderFrames(2) >= 15; }));
  ASSERT_TRUE(late.Join());
  const auto joined = Clock::now();
  ASSERT_TRUE(late.Subscribe(3, 1001));
  ASSERT_TRUE(Eventually([&] { return g_events.RenderFrames(3) >= 5; }, 5s));
  EXPECT_LT(Clock::now() - joined, 5s);

  // The early subscriber leaves: its media ends once the stop result arrived, the late one's
  // goes on.
  ASSERT_TRUE(early.Unsubscribe());
  const int atStop = g_events.RenderFrames(2);
  const int lateAtStop = g_events.RenderFrames(3);
  EXPECT_TRUE(Eventually([&] { return g_events.RenderFrames(3) >= lateAtStop + 5; }, 5s));
  EXPECT_EQ(g_events.RenderFrames(2), atStop);

  // The publisher leaves: the late subscriber's media ends within a bound.
  ASSERT_TRUE(pub.Unpublish());
  int last = -1;
  EXPECT_TRUE(Eventually(
      [&] {
        const int now = static_cast<int>(pct::VideoPackets(3));
        const bool still = now == last;
        last = now;
        if (!still) std::this_thread::sleep_for(300ms);
        return still;
      },
      3s));
  EXPECT_EQ(pct::LivePeers(), std::vector<int>{3});
}

// Publish and unpublish again and again, each time at once after the answer (the media server
// drops its side first, ICE still checking): no peer, thread or descriptor stays behind.
// PC_TEST_CYCLES sets the number of cycles (10; the sanitizer runs take 100).
TEST_F(SfuTest, PublishUnpublishCyclesLeaveNothingBehind) {
  User& pub = NewUser(1001);
  ASSERT_TRUE(pub.Join());
  const int cycles = getenv("PC_TEST_CYCLES") ? atoi(getenv("PC_TEST_CYCLES")) : 10;
  // The first cycle brings up GStreamer's lasting threads and caches.
  ASSERT_TRUE(pub.Publish(1));
  ASSERT_TRUE(pub.Unpublish());
  std::this_thread::sleep_for(200ms);
  const int fds = CountEntries("/proc/self/fd");
  const int threads = CountEntries("/proc/self/task");
  for (int i = 0; i < cycles; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(pub.Publish(100 + i));
    ASSERT_TRUE(Eventually([&] { return pct::VideoPackets(100 + i) > 0; }));
    ASSERT_TRUE(pub.Unpublish());
  }
  EXPECT_TRUE(pct::LivePeers().empty());
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") <= fds + 2; }, 3s))
      << CountEntries("/proc/self/fd") << " vs " << fds;
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") <= threads + 2; }, 3s))
      << CountEntries("/proc/self/task") << " vs " << threads;
}

}  // namespace
