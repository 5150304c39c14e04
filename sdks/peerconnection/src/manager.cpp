// Stand-in WebRTC wrapper: peer connections negotiated with generated SDP, simulated media as
// sequence-numbered packets, counters that move. Every event and frame is delivered from the
// library's worker thread, never while its own lock is held.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device_modules.h"
#include "peerconnection/peerconnection_testing.h"
#include "peerconnection/webrtc_manager.h"

namespace {

using Clock = std::chrono::steady_clock;
using peerconnection_testing::EventMode;

struct Peer {
  int mode = 0;  // 1 publish, 2 subscribe
  bool offered = false;
  bool answered = false;
  uint32_t audioSeq = 0;
  uint32_t videoSeq = 0;
  uint64_t audioBytes = 0, videoBytes = 0;
  Clock::time_point nextAudio{}, nextVideo{};
};

class Manager final : public CWebrtc_Manager {
 public:
  ~Manager() { JoinWorker(); }

  bool ManagerInit(IWebrtcAudioDevice*, IWebrtcVideoDevice*) override { return Result(0); }
  bool ManagerUnInit() override {
    bool r = Result(1);
    StopWorker();
    return r;
  }
  bool SetFrameCallback(CWebrtc_FrameObserver* o) override {
    frames_ = o;
    return true;
  }
  void RegisterObserver(CWebrtc_ManagerObserver* o) override { observer_ = o; }

  bool KernelCreate(int, int) override {
    if (!Result(4)) return false;
    StartWorker();
    PostModuleEvent(WEBRTC_EVENT_MODULE_STARTED);
    return true;
  }
  bool KernelDestroy() override {
    if (!Result(5)) return false;
    // The event is queued first: the worker ends only once its queue is empty.
    PostModuleEvent(WEBRTC_EVENT_MODULE_STOPPED);
    std::lock_guard<std::mutex> g(m_);
    peers_.clear();
    quitAfterTasks_ = true;
    cv_.notify_all();
    return true;
  }
  bool SetVideoAttribute(const TWebrtc_VideoSetting* first, const TWebrtc_VideoSetting*,
                         int) override {
    std::lock_guard<std::mutex> g(m_);
    if (first && first->frameRate > 0 && first->frameRate <= 60) frameRate_ = first->frameRate;
    return true;
  }
  bool SetPublishMode(int) override { return true; }

  bool StartPeerConnection(int peerId, int mode, intptr_t, intptr_t) override {
    if (!Result(8)) return false;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!running_ || peers_.count(peerId)) return false;
      peers_[peerId].mode = mode;
    }
    PostPeerEvent(WEBRTC_EVENT_PEER_STARTED, WEBRTC_EVENT_PEER_START_FAILED, peerId);
    return true;
  }
  bool StopPeerConnection(int peerId) override {
    if (!Result(9)) return false;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!peers_.erase(peerId)) return false;
    }
    PostPeerEvent(WEBRTC_EVENT_PEER_STOPPED, WEBRTC_EVENT_PEER_STOP_FAILED, peerId);
    return true;
  }
  bool CreateOffer(int peerId) override {
    if (!Result(10)) return false;
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = peers_.find(peerId);
      if (it == peers_.end()) return false;
      it->second.offered = true;
    }
    for (int i = 0; i < 2; ++i) {
      auto c = std::make_shared<TWebrtc_IceCandidate>();
      std::memset(c.get(), 0, sizeof *c);
      c->peerId = peerId;
      c->mlineIndex = i;
      snprintf(c->mid, sizeof c->mid, "%s", i == 0 ? "audio" : "video");
      snprintf(c->candidate, sizeof c->candidate,
               "candidate:%d 1 udp 2122260223 127.0.0.1 %d typ host", i + 1,
               50000 + peerId * 2 + i);
      Post([this, c] { Deliver(WEBRTC_EVENT_ICE_CANDIDATE, c.get()); });
    }
    auto d = std::make_shared<TWebrtc_SessionDescription>();
    std::memset(d.get(), 0, sizeof *d);
    d->peerId = peerId;
    snprintf(d->type, sizeof d->type, "offer");
    snprintf(d->sdp, sizeof d->sdp,
             "v=0\r\no=- %d 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE audio video\r\n"
             "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio\r\na=rtpmap:111 opus/48000/2\r\n"
             "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video\r\na=rtpmap:96 VP8/90000\r\n",
             peerId);
    Post([this, d] { Deliver(WEBRTC_EVENT_OFFER, d.get()); });
    return true;
  }
  bool Reserved11() override { return true; }
  bool SetSdpInfo(int, const TWebrtc_SessionDescription* desc) override {
    if (!Result(12) || !desc) return false;
    std::lock_guard<std::mutex> g(m_);
    auto it = peers_.find(desc->peerId);
    if (it == peers_.end() || !it->second.offered) return false;
    if (strnlen(desc->sdp, sizeof desc->sdp) == 0 || std::strncmp(desc->sdp, "v=0", 3) != 0)
      return false;
    it->second.answered = true;
    it->second.nextAudio = it->second.nextVideo = Clock::now();
    cv_.notify_all();
    return true;
  }
  bool Reserved13() override { return true; }
  bool AddStateRequest(int, int) override { return true; }
  bool RequestState() override {
    auto records = std::make_shared<std::vector<tFrontState>>();
    {
      std::lock_guard<std::mutex> g(m_);
      const uint64_t now = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
              .count());
      for (const auto& [id, p] : peers_) {
        tFrontState s;
        std::memset(&s, 0, sizeof s);
        s.peerId = id;
        for (int b = 0; b < 2; ++b) {
          auto& m = s.media[b];
          m.timestamp = now;
          m.mediaType = b == 0 ? TWebrtc_ST_Media::AUDIO : TWebrtc_ST_Media::VIDEO;
          m.mode = p.mode == 1 ? TWebrtc_ST_Media::SEND : TWebrtc_ST_Media::RECEIVE;
          uint64_t bytes = b == 0 ? p.audioBytes : p.videoBytes;
          uint32_t packets = b == 0 ? p.audioSeq : p.videoSeq;
          if (p.mode == 1) {
            m.sentBytes = bytes;
            m.sentPackets = static_cast<int32_t>(packets);
          } else {
            m.recvBytes = bytes;
            m.recvPackets = static_cast<int32_t>(packets);
          }
        }
        records->push_back(s);
      }
      if (!running_) return false;
    }
    Post([this, records] {
      if (auto* o = observer_.load())
        o->onState(records->data(), static_cast<int>(records->size()));
    });
    return true;
  }
  bool SetTrackOption(int, int) override { return true; }
  bool Reserved17() override { return true; }
  bool SetTrackFlag(int, int, int) override { return true; }
  bool SetTrackPriority(int, int) override { return true; }
  bool SetTrackLimit(int, int) override { return true; }
  bool MuteLocalAudio(bool mute) override { return Mute(21, -1, &Manager::audioMuted_, mute); }
  bool MuteRemoteAudio(int peerId, bool mute) override { return Mute(22, peerId, nullptr, mute); }
  bool MuteLocalVideo(bool mute) override { return Mute(23, -1, &Manager::videoMuted_, mute); }
  bool MuteRemoteVideo(int peerId, bool mute) override { return Mute(24, peerId, nullptr, mute); }

  // Testing.
  void Reset() {
    std::lock_guard<std::mutex> g(m_);
    std::fill(std::begin(results_), std::end(results_), true);
    std::fill(std::begin(calls_), std::end(calls_), 0);
    modes_.clear();
  }
  void SetResult(int op, bool r) {
    std::lock_guard<std::mutex> g(m_);
    if (op >= 0 && op < peerconnection_testing::OP_COUNT) results_[op] = r;
  }
  void SetEventMode(int code, EventMode mode) {
    std::lock_guard<std::mutex> g(m_);
    modes_[code] = mode;
  }
  void Inject(int code) {
    Post([this, code] { Deliver(code, nullptr); });
  }
  int Calls(int op) {
    std::lock_guard<std::mutex> g(m_);
    return op >= 0 && op < peerconnection_testing::OP_COUNT ? calls_[op] : 0;
  }
  std::vector<int> LivePeers() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<int> out;
    for (const auto& kv : peers_) out.push_back(kv.first);
    return out;
  }
  uint64_t Packets(int peerId, bool audio) {
    std::lock_guard<std::mutex> g(m_);
    auto it = peers_.find(peerId);
    if (it == peers_.end()) return 0;
    return audio ? it->second.audioSeq : it->second.videoSeq;
  }
  bool WorkerRunning() {
    std::lock_guard<std::mutex> g(m_);
    return running_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::thread worker_;
  bool running_ = false;
  bool quitAfterTasks_ = false;
  bool stop_ = false;
  std::map<int, Peer> peers_;
  int frameRate_ = 15;
  bool audioMuted_ = false, videoMuted_ = false;
  bool results_[peerconnection_testing::OP_COUNT] = {
      true, true, true, true, true, true, true, true, true, true, true, true, true,
      true, true, true, true, true, true, true, true, true, true, true, true};
  int calls_[peerconnection_testing::OP_COUNT] = {};
  std::map<int, EventMode> modes_;
  std::atomic<CWebrtc_ManagerObserver*> observer_{nullptr};
  std::atomic<CWebrtc_FrameObserver*> frames_{nullptr};

  bool Result(int op) {
    std::lock_guard<std::mutex> g(m_);
    ++calls_[op];
    return results_[op];
  }
  bool Mute(int op, int peerId, bool Manager::*flag, bool mute) {
    std::lock_guard<std::mutex> g(m_);
    ++calls_[op];
    if (!results_[op]) return false;
    if (flag)
      this->*flag = mute;
    else if (!peers_.count(peerId))
      return false;
    return true;
  }
  EventMode ModeOf(int code) {
    std::lock_guard<std::mutex> g(m_);
    auto it = modes_.find(code);
    return it == modes_.end() ? EventMode::Normal : it->second;
  }
  void PostModuleEvent(int success) {
    EventMode mode = ModeOf(success);
    if (mode == EventMode::Silent) return;
    int code = mode == EventMode::Fail ? success + 1 : success;
    Post([this, code] { Deliver(code, nullptr); });
  }
  void PostPeerEvent(int success, int failure, int peerId) {
    EventMode mode = ModeOf(success);
    if (mode == EventMode::Silent) return;
    auto rec = std::make_shared<TWebrtc_PeerEvent>(TWebrtc_PeerEvent{peerId, 0});
    int code = mode == EventMode::Fail ? failure : success;
    Post([this, code, rec] { Deliver(code, rec.get()); });
  }
  void Deliver(int code, void* data) {
    if (auto* o = observer_.load()) o->onEvent(code, data);
  }
  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> g(m_);
    if (!running_) return;
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  void JoinWorker() {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
      cv_.notify_all();
      t = std::move(worker_);
    }
    if (t.joinable() && t.get_id() != std::this_thread::get_id())
      t.join();
    else if (t.joinable())
      t.detach();  // only at process end from the worker itself
  }
  void StartWorker() {
    JoinWorker();
    std::lock_guard<std::mutex> g(m_);
    stop_ = false;
    quitAfterTasks_ = false;
    running_ = true;
    worker_ = std::thread([this] { Run(); });
  }
  void StopWorker() {
    {
      std::lock_guard<std::mutex> g(m_);
      quitAfterTasks_ = true;
      cv_.notify_all();
    }
    if (std::this_thread::get_id() != WorkerId()) JoinWorker();
  }
  std::thread::id WorkerId() {
    std::lock_guard<std::mutex> g(m_);
    return worker_.get_id();
  }

  struct Frame {
    int peerId;
    int mode;
    bool audio;
    uint32_t seq;
    bool silent;
  };

  void Run() {
    std::unique_lock<std::mutex> l(m_);
    while (!stop_) {
      if (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        l.unlock();
        task();
        l.lock();
        continue;
      }
      if (quitAfterTasks_) break;
      // Media due now; then sleep until the next tick or a task.
      std::vector<Frame> due;
      Clock::time_point next = Clock::now() + std::chrono::seconds(1);
      const auto now = Clock::now();
      const auto videoPeriod = std::chrono::microseconds(1000000 / frameRate_);
      for (auto& [id, p] : peers_) {
        if (!p.answered) continue;
        if (now >= p.nextAudio) {
          due.push_back({id, p.mode, true, ++p.audioSeq, p.mode == 1 && audioMuted_});
          p.audioBytes += 120;
          p.nextAudio += std::chrono::milliseconds(10);
          if (p.nextAudio < now) p.nextAudio = now + std::chrono::milliseconds(10);
        }
        if (now >= p.nextVideo) {
          due.push_back({id, p.mode, false, ++p.videoSeq, p.mode == 1 && videoMuted_});
          p.videoBytes += 1200;
          p.nextVideo += videoPeriod;
          if (p.nextVideo < now) p.nextVideo = now + videoPeriod;
        }
        next = std::min({next, p.nextAudio, p.nextVideo});
      }
      if (!due.empty()) {
        l.unlock();
        for (const auto& f : due) Emit(f);
        l.lock();
        continue;
      }
      cv_.wait_until(l, next, [&] { return stop_ || quitAfterTasks_ || !tasks_.empty(); });
    }
    running_ = false;
    tasks_.clear();
  }

  void Emit(const Frame& f) {
    CWebrtc_FrameObserver* o = frames_.load();
    if (!o) return;
    uint8_t payload[160];
    std::memset(payload, f.silent ? 0 : static_cast<int>(f.seq & 0xFF), sizeof payload);
    if (f.mode == 1) {
      if (f.audio) {
        TWebrtc_AudioFrame a{};
        a.word[0] = static_cast<int32_t>(f.seq);
        a.word[1] = 48000;
        a.word[2] = 1;
        a.word[3] = 480;
        a.word[7] = f.silent ? 0 : 50;  // volume level
        o->localCaptureAudioFrame(&a, 960);
        o->localSendFrame(WEBRTC_MEDIA_AUDIO, 0, 0);
      } else {
        TWebrtc_VideoFrame v{};
        v.word[0] = static_cast<int32_t>(f.seq);
        v.word[1] = 320;
        v.word[4] = 240;
        o->localCaptureVideoFrame(&v, 320 * 240 * 3 / 2);
        o->localSendFrame(WEBRTC_MEDIA_VIDEO, 0, 0);
      }
    } else {
      uint8_t header[84] = {};
      header[0] = 0x80;
      header[4] = static_cast<uint8_t>(f.seq >> 8);
      header[5] = static_cast<uint8_t>(f.seq);
      const int kind = f.audio ? WEBRTC_MEDIA_AUDIO : WEBRTC_MEDIA_VIDEO;
      o->onRtpReceiverPacket(kind, header, payload, sizeof payload, f.peerId, 0);
      if (!f.audio) o->onRenderReceiverFrame(kind, 0, 0, f.peerId);
    }
  }
};

Manager& TheManager() {
  static Manager m;
  return m;
}

}  // namespace

extern "C" {
CWebrtc_Manager* GetWebrtcManager() { return &TheManager(); }
IWebrtcAudioDevice* GetWebrtcAudio() { return peerconnection::AudioDevices(); }
IWebrtcVideoDevice* GetWebrtcVideo() { return peerconnection::VideoDevices(); }
}

namespace peerconnection_testing {
void Reset() { TheManager().Reset(); }
void SetResult(int op, bool result) { TheManager().SetResult(op, result); }
void SetEventMode(int code, EventMode mode) { TheManager().SetEventMode(code, mode); }
void InjectEvent(int code) { TheManager().Inject(code); }
int Calls(int op) { return TheManager().Calls(op); }
std::vector<int> LivePeers() { return TheManager().LivePeers(); }
uint64_t AudioPackets(int peerId) { return TheManager().Packets(peerId, true); }
uint64_t VideoPackets(int peerId) { return TheManager().Packets(peerId, false); }
void ForceSimulatedDevices(bool force) { peerconnection::ForceSimulated(force); }
bool WorkerRunning() { return TheManager().WorkerRunning(); }
}  // namespace peerconnection_testing
