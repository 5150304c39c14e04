// The WebRTC wrapper's manager: one webrtcbin peer connection per peerId (gst_peer.cpp). Events
// and state records are delivered from the library's worker thread, frames and packets from
// GStreamer's media threads; never while the manager holds its lock.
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
#include "gst_peer.h"
#include "peerconnection/peerconnection_testing.h"
#include "peerconnection/webrtc_manager.h"

namespace {

using peerconnection::Peer;
using peerconnection::PeerConfig;
using peerconnection::PeerHooks;
using peerconnection_testing::EventMode;

// Bound of one state request (all peers' statistics from webrtcbin).
constexpr int kStatsTimeoutMs = 1000;
// Bound of a publishing peer's start: media must flow from both inputs by then.
constexpr int kStartTimeoutMs = 5000;
// Longest silence of a connection's remote side (RTP or RTCP) before its media path counts as
// lost: RTCP comes at least every 7.5 s from a peer that receives only.
constexpr int kMediaSilenceMs = 10000;
// Peer operations kept for tests (the newest ones).
constexpr size_t kJournalSize = 256;

class Manager final : public CWebrtc_Manager {
 public:
  ~Manager() {
    watcher_.Stop();
    StopAllPeers();
    JoinWorker();
  }

  bool ManagerInit(IWebrtcAudioDevice*, IWebrtcVideoDevice*) override { return Result(0); }
  bool ManagerUnInit() override {
    bool r = Result(1);
    watcher_.Stop();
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
    if (!peerconnection::InitGstreamer()) {
      Post([this] { Deliver(WEBRTC_EVENT_MODULE_START_FAILED, nullptr); });
      return true;
    }
    {
      // The DTLS certificate is made beside the worker, so that neither the module's start
      // nor its events wait for it.
      std::lock_guard<std::mutex> g(m_);
      if (!certificate_.joinable()) certificate_ = std::thread(peerconnection::PrepareCertificate);
    }
    PostModuleEvent(WEBRTC_EVENT_MODULE_STARTED);
    // Devices arriving and going, from the sound server and the device folder.
    watcher_.Start([this](int code) { Post([this, code] { Deliver(code, nullptr); }); });
    return true;
  }
  bool KernelDestroy() override {
    if (!Result(5)) return false;
    watcher_.Stop();
    std::map<int, std::shared_ptr<Peer>> peers;
    {
      std::lock_guard<std::mutex> g(m_);
      peers.swap(peers_);
    }
    Post([peers] {
      for (auto& kv : peers) kv.second->Stop();
    });
    // The event is queued after the stops: the worker ends only once its queue is empty.
    PostModuleEvent(WEBRTC_EVENT_MODULE_STOPPED);
    std::lock_guard<std::mutex> g(m_);
    quitAfterTasks_ = true;
    cv_.notify_all();
    return true;
  }
  bool SetVideoAttribute(const TWebrtc_VideoSetting* first, const TWebrtc_VideoSetting* second,
                         int) override {
    // The first valid setting is the one sent.
    std::lock_guard<std::mutex> g(m_);
    for (const TWebrtc_VideoSetting* s : {first, second})
      if (s && s->width >= 16 && s->width <= 1920 && s->height >= 16 && s->height <= 1080 &&
          s->frameRate > 0 && s->frameRate <= 60) {
        video_ = *s;
        return true;
      }
    return true;
  }
  bool SetPublishMode(int) override { return true; }

  bool StartPeerConnection(int peerId, int mode, intptr_t window3, intptr_t window4) override {
    Record(8, {peerId, mode, static_cast<long long>(window3), static_cast<long long>(window4)});
    if (!Result(8)) return false;
    PeerConfig c;
    PeerHooks h;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!running_ || peers_.count(peerId) || (mode != 1 && mode != 2)) return false;
      c.peerId = peerId;
      c.mode = mode;
      c.width = video_.width & ~1;
      c.height = video_.height & ~1;
      c.fps = video_.frameRate;
      c.customCapture = mode == 1 && customCapture_;
      c.iceAddresses = iceAddresses_;
    }
    c.renderWindow = static_cast<uint32_t>(mode == 1 ? window3 : window4);
    if (mode == 1 && !c.customCapture) {
      c.camera = peerconnection::ChosenCamera();
      c.mic = peerconnection::ChosenMicrophone();
    } else if (mode == 2) {
      c.speaker = peerconnection::ChosenSpeaker();
    }
    h.event = [this](int code, std::shared_ptr<void> rec) { PostPeerResult(code, std::move(rec)); };
    h.frames = [this] { return frames_.load(); };
    h.packet = [this](const peerconnection_testing::PacketInfo& p) {
      CallTap(&Manager::packetTap_, p);
    };
    h.remoteFrame = [this](int id, const uint8_t* data, int w, int hh) {
      CallTap(&Manager::frameTap_, id, data, w, hh);
    };
    h.dropEveryNth = [this] { return dropEveryNth_.load(); };
    auto peer = std::make_shared<Peer>(c, std::move(h));
    {
      std::lock_guard<std::mutex> g(m_);
      if (!running_ || peers_.count(peerId)) return false;
      peers_[peerId] = peer;
    }
    if (!peer->Start()) {
      std::lock_guard<std::mutex> g(m_);
      peers_.erase(peerId);
      return false;
    }
    WatchMediaPath(peer, silenceMs_);
    if (mode == 1) {
      peer->MuteAudio(audioMuted_);
      peer->MuteVideo(videoMuted_);
      // A device that gives nothing (occupied, or silent without end) fails the start.
      std::weak_ptr<Peer> weak = peer;
      PostAfter(std::chrono::milliseconds(kStartTimeoutMs), [weak] {
        if (auto p = weak.lock()) p->StartTimedOut();
      });
    }
    return true;
  }
  // Looks at a peer's media path every second until it is lost or the peer is gone.
  void WatchMediaPath(const std::shared_ptr<Peer>& peer, int silenceMs) {
    std::weak_ptr<Peer> weak = peer;
    PostAfter(std::chrono::seconds(1), [this, weak, silenceMs] {
      if (auto p = weak.lock())
        if (p->WatchMediaPath(silenceMs)) WatchMediaPath(p, silenceMs);
    });
  }
  bool StopPeerConnection(int peerId) override {
    Record(9, {peerId});
    if (!Result(9)) return false;
    std::shared_ptr<Peer> peer;
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = peers_.find(peerId);
      if (it == peers_.end()) return false;
      peer = it->second;
      peers_.erase(it);
    }
    // Stopped on the worker: a pipeline must never be stopped from its own media thread, and
    // the result follows only once nothing of the peer runs any more.
    auto rec = std::make_shared<TWebrtc_PeerEvent>(TWebrtc_PeerEvent{peerId, 0});
    const EventMode mode = ModeOf(WEBRTC_EVENT_PEER_STOPPED);
    if (!Post([this, peer, rec, mode] {
          peer->Stop();
          if (mode != EventMode::Silent)
            Deliver(
                mode == EventMode::Fail ? WEBRTC_EVENT_PEER_STOP_FAILED : WEBRTC_EVENT_PEER_STOPPED,
                rec.get());
        }))
      peer->Stop();
    return true;
  }
  bool CreateOffer(int peerId) override {
    Record(10, {peerId});
    if (!Result(10)) return false;
    auto peer = Find(peerId);
    return peer && peer->CreateOffer();
  }
  bool Reserved11() override { return true; }
  bool SetSdpInfo(int kind, const TWebrtc_SessionDescription* desc) override {
    if (desc)
      Record(12, {kind, desc->peerId, desc->word4, desc->word8},
             std::string(desc->type, strnlen(desc->type, sizeof desc->type)),
             std::string(desc->sdp, strnlen(desc->sdp, sizeof desc->sdp)));
    if (!Result(12) || !desc) return false;
    auto peer = Find(desc->peerId);
    if (!peer) return false;
    return peer->SetAnswer(std::string(desc->sdp, strnlen(desc->sdp, sizeof desc->sdp)));
  }
  bool Reserved13() override { return true; }
  bool AddStateRequest(int, int) override { return true; }
  bool RequestState() override {
    std::vector<std::shared_ptr<Peer>> peers;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!running_) return false;
      for (auto& kv : peers_) peers.push_back(kv.second);
    }
    // One request at a time: requests made while one waits are answered by it, so a slow
    // webrtcbin never piles requests up ahead of other events.
    if (statePending_.exchange(true)) return true;
    const bool posted = Post([this, peers] {
      statePending_ = false;
      std::vector<tFrontState> records(peers.size());
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kStatsTimeoutMs);
      for (size_t i = 0; i < peers.size(); ++i) peers[i]->State(&records[i], deadline);
      if (auto* o = observer_.load()) o->onState(records.data(), static_cast<int>(records.size()));
    });
    if (!posted) statePending_ = false;
    return posted;
  }
  bool SetTrackOption(int a, int b) override { return Record(16, {a, b}); }
  bool Reserved17() override { return true; }
  bool SetTrackFlag(int a, int b, int c) override { return Record(18, {a, b, c}); }
  bool SetTrackPriority(int a, int b) override { return Record(19, {a, b}); }
  bool SetTrackLimit(int a, int b) override { return Record(20, {a, b}); }
  bool MuteLocalAudio(bool mute) override { return MuteLocal(21, &Manager::audioMuted_, mute); }
  bool MuteRemoteAudio(int peerId, bool mute) override {
    return MuteRemote(22, peerId, true, mute);
  }
  bool MuteLocalVideo(bool mute) override { return MuteLocal(23, &Manager::videoMuted_, mute); }
  bool MuteRemoteVideo(int peerId, bool mute) override {
    return MuteRemote(24, peerId, false, mute);
  }

  // Testing.
  void Reset() {
    {
      std::lock_guard<std::mutex> g(m_);
      std::fill(std::begin(results_), std::end(results_), true);
      std::fill(std::begin(calls_), std::end(calls_), 0);
      modes_.clear();
      journal_.clear();
      customCapture_ = false;
      iceAddresses_.clear();
    }
    dropEveryNth_ = 0;
    silenceMs_ = kMediaSilenceMs;
    SetTaps([this] {
      packetTap_ = nullptr;
      frameTap_ = nullptr;
    });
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
  std::vector<peerconnection_testing::CallRecord> Journal() {
    std::lock_guard<std::mutex> g(m_);
    return journal_;
  }
  std::vector<int> LivePeers() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<int> out;
    for (const auto& kv : peers_) out.push_back(kv.first);
    return out;
  }
  uint64_t Packets(int peerId, bool audio) {
    auto p = Find(peerId);
    return p ? p->Packets(audio) : 0;
  }
  bool WorkerRunning() {
    std::lock_guard<std::mutex> g(m_);
    return running_;
  }
  void SetIceAddresses(const std::vector<std::string>& a) {
    std::lock_guard<std::mutex> g(m_);
    iceAddresses_ = a;
  }
  void UseCustomCapture(bool on) {
    std::lock_guard<std::mutex> g(m_);
    customCapture_ = on;
  }
  bool PushVideoFrame(const uint8_t* data, int w, int h) {
    std::vector<std::shared_ptr<Peer>> peers;
    {
      std::lock_guard<std::mutex> g(m_);
      for (auto& kv : peers_)
        if (kv.second->customCapture()) peers.push_back(kv.second);
    }
    bool any = false;
    for (auto& p : peers) any |= p->PushVideoFrame(data, w, h);
    return any;
  }
  void SetPacketTap(peerconnection_testing::PacketTap tap) {
    SetTaps([&] { packetTap_ = std::move(tap); });
  }
  void SetFrameTap(peerconnection_testing::RemoteFrameTap tap) {
    SetTaps([&] { frameTap_ = std::move(tap); });
  }
  void DropEveryNth(int n) { dropEveryNth_ = n < 0 ? 0 : n; }
  void SetSilenceBound(int ms) { silenceMs_ = ms > 0 ? ms : kMediaSilenceMs; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  uint64_t timerGeneration_ = 0;  // changes whenever a timer is added
  std::thread worker_;
  bool running_ = false;
  bool quitAfterTasks_ = false;
  bool stop_ = false;
  std::map<int, std::shared_ptr<Peer>> peers_;
  TWebrtc_VideoSetting video_{640, 480, 30, {}};
  std::atomic<bool> audioMuted_{false}, videoMuted_{false};
  bool customCapture_ = false;
  std::vector<std::string> iceAddresses_;
  bool results_[peerconnection_testing::OP_COUNT] = {
      true, true, true, true, true, true, true, true, true, true, true, true, true,
      true, true, true, true, true, true, true, true, true, true, true, true};
  int calls_[peerconnection_testing::OP_COUNT] = {};
  std::map<int, EventMode> modes_;
  std::vector<peerconnection_testing::CallRecord> journal_;
  peerconnection::DeviceWatcher watcher_;
  std::atomic<CWebrtc_ManagerObserver*> observer_{nullptr};
  std::atomic<CWebrtc_FrameObserver*> frames_{nullptr};
  // A tap is called outside tapMutex_ (a copy taken under it). Calls are counted by the
  // generation of the taps they started under, so that a change of taps can wait for the calls
  // of the taps it replaced, and only for those.
  std::mutex tapSetMutex_;  // one change of taps at a time; taken before tapMutex_
  std::mutex tapMutex_;
  std::condition_variable tapIdle_;
  uint64_t tapGeneration_ = 0;  // guarded by tapMutex_
  int tapCalls_[2] = {0, 0};    // running calls by generation parity; guarded by tapMutex_
  std::atomic<bool> tapsSet_{false};
  peerconnection_testing::PacketTap packetTap_;      // guarded by tapMutex_
  peerconnection_testing::RemoteFrameTap frameTap_;  // guarded by tapMutex_
  std::atomic<int> dropEveryNth_{0};
  std::atomic<int> silenceMs_{kMediaSilenceMs};
  std::atomic<bool> statePending_{false};
  std::thread certificate_;

  // Calls a tap, if set, on the calling media thread.
  template <class Tap, class... A>
  void CallTap(Tap Manager::*which, A&&... args) {
    if (!tapsSet_) return;
    Tap tap;
    int slot;
    {
      std::lock_guard<std::mutex> g(tapMutex_);
      if (!(this->*which)) return;
      tap = this->*which;
      slot = static_cast<int>(tapGeneration_ & 1);
      ++tapCalls_[slot];
    }
    tap(std::forward<A>(args)...);
    tap = nullptr;  // what it captured goes before the change waiting for it goes on
    std::lock_guard<std::mutex> g(tapMutex_);
    if (--tapCalls_[slot] == 0) tapIdle_.notify_all();
  }
  // Changes the taps, then waits until no call of the taps replaced runs any more: a test's tap
  // may use what ends with the test once the test has cleared it. Never called from a tap.
  template <class F>
  void SetTaps(F change) {
    std::lock_guard<std::mutex> serial(tapSetMutex_);
    std::unique_lock<std::mutex> l(tapMutex_);
    change();
    tapsSet_ = packetTap_ || frameTap_;
    const int old = static_cast<int>(tapGeneration_++ & 1);
    tapIdle_.wait(l, [&] { return tapCalls_[old] == 0; });
  }

  std::shared_ptr<Peer> Find(int peerId) {
    std::lock_guard<std::mutex> g(m_);
    auto it = peers_.find(peerId);
    return it == peers_.end() ? nullptr : it->second;
  }
  // Peer operations with their arguments, in call order, for tests.
  bool Record(int op, std::vector<long long> args, std::string type = {}, std::string sdp = {}) {
    std::lock_guard<std::mutex> g(m_);
    if (journal_.size() >= kJournalSize) journal_.erase(journal_.begin());
    journal_.push_back({op, std::move(args), std::move(type), std::move(sdp)});
    return true;
  }
  bool Result(int op) {
    std::lock_guard<std::mutex> g(m_);
    ++calls_[op];
    return results_[op];
  }
  bool MuteLocal(int op, std::atomic<bool> Manager::*flag, bool mute) {
    if (!Result(op)) return false;
    (this->*flag) = mute;
    std::vector<std::shared_ptr<Peer>> peers;
    {
      std::lock_guard<std::mutex> g(m_);
      for (auto& kv : peers_)
        if (kv.second->mode() == 1) peers.push_back(kv.second);
    }
    for (auto& p : peers) flag == &Manager::audioMuted_ ? p->MuteAudio(mute) : p->MuteVideo(mute);
    return true;
  }
  bool MuteRemote(int op, int peerId, bool audio, bool mute) {
    if (!Result(op)) return false;
    auto p = Find(peerId);
    if (!p || p->mode() != 2) return false;
    audio ? p->MuteAudio(mute) : p->MuteVideo(mute);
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
  // A peer's own event; the start result passes the test switches of 4113, and waits for the
  // DTLS certificate: the offer that follows it then never waits inside webrtcbin, where a
  // stop would have to wait too.
  void PostPeerResult(int code, std::shared_ptr<void> rec) {
    if (code == WEBRTC_EVENT_PEER_STARTED && !peerconnection::CertificateReady()) {
      const int peerId = static_cast<TWebrtc_PeerEvent*>(rec.get())->peerId;
      PostAfter(std::chrono::milliseconds(20), [this, code, rec, peerId] {
        if (Find(peerId)) PostPeerResult(code, rec);
      });
      return;
    }
    if (code == WEBRTC_EVENT_PEER_STARTED) {
      EventMode mode = ModeOf(code);
      if (mode == EventMode::Silent) return;
      if (mode == EventMode::Fail) code = WEBRTC_EVENT_PEER_START_FAILED;
    }
    Post([this, code, rec] { Deliver(code, rec.get()); });
  }
  void Deliver(int code, void* data) {
    if (auto* o = observer_.load()) o->onEvent(code, data);
  }
  bool Post(std::function<void()> task) {
    std::lock_guard<std::mutex> g(m_);
    if (!running_) return false;
    tasks_.push_back(std::move(task));
    cv_.notify_all();
    return true;
  }
  void PostAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard<std::mutex> g(m_);
    if (!running_) return;
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    ++timerGeneration_;
    cv_.notify_all();
  }
  void StopAllPeers() {
    std::map<int, std::shared_ptr<Peer>> peers;
    {
      std::lock_guard<std::mutex> g(m_);
      peers.swap(peers_);
    }
    for (auto& kv : peers) kv.second->Stop();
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
    std::thread c;
    {
      std::lock_guard<std::mutex> g(m_);
      c = std::move(certificate_);
    }
    if (c.joinable()) c.join();
  }
  void StartWorker() {
    JoinWorker();
    std::lock_guard<std::mutex> g(m_);
    stop_ = false;
    quitAfterTasks_ = false;
    running_ = true;
    statePending_ = false;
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

  void Run() {
    std::unique_lock<std::mutex> l(m_);
    while (!stop_) {
      while (!timers_.empty() && timers_.begin()->first <= std::chrono::steady_clock::now()) {
        tasks_.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      if (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        l.unlock();
        task();
        task = nullptr;
        l.lock();
        continue;
      }
      if (quitAfterTasks_) break;
      const uint64_t timers = timerGeneration_;
      auto woken = [&] {
        return stop_ || quitAfterTasks_ || !tasks_.empty() || timerGeneration_ != timers;
      };
      if (timers_.empty())
        cv_.wait(l, woken);
      else
        cv_.wait_until(l, timers_.begin()->first, woken);
    }
    running_ = false;
    tasks_.clear();
    timers_.clear();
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
void SetIceAddresses(const std::vector<std::string>& a) { TheManager().SetIceAddresses(a); }
std::vector<CallRecord> CallJournal() { return TheManager().Journal(); }
void SetVideoDeviceFolder(const std::string& folder) {
  peerconnection::SetVideoDeviceFolder(folder);
}
void UseCustomCapture(bool on) { TheManager().UseCustomCapture(on); }
bool PushVideoFrame(const uint8_t* i420, int w, int h) {
  return TheManager().PushVideoFrame(i420, w, h);
}
void SetRemoteFrameTap(RemoteFrameTap tap) { TheManager().SetFrameTap(std::move(tap)); }
void SetPacketTap(PacketTap tap) { TheManager().SetPacketTap(std::move(tap)); }
void DropEveryNthVideoPacket(int n) { TheManager().DropEveryNth(n); }
void SetMediaSilenceBound(int ms) { TheManager().SetSilenceBound(ms); }
}  // namespace peerconnection_testing
