#pragma once
// One peer connection on GStreamer's webrtcbin: a publishing peer captures, encodes and sends
// (VP8 and Opus), a subscribing peer receives, decodes and renders. Thread-safe; every call may
// come from any thread except GStreamer's own streaming threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peerconnection/peerconnection_testing.h"
#include "peerconnection/webrtc_manager.h"

typedef struct _GstElement GstElement;

namespace peerconnection {

struct PeerConfig {
  int peerId = 0;
  int mode = 1;  // 1 publish, 2 subscribe
  int width = 640, height = 480, fps = 30;
  std::string camera;   // a V4L2 device node, empty for the test pattern
  std::string mic;      // a PulseAudio source, empty for the tone
  std::string speaker;  // a PulseAudio sink, empty for no playout
  bool customCapture = false;
  std::vector<std::string> iceAddresses;  // empty: every local address
  uint32_t renderWindow = 0;              // an X11 window, 0 for none
};

// What a peer reports to its manager. `event` queues a manager event (delivered later on the
// manager's worker); the others run on GStreamer's media threads.
struct PeerHooks {
  std::function<void(int code, std::shared_ptr<void> record)> event;
  std::function<CWebrtc_FrameObserver*()> frames;
  std::function<void(const peerconnection_testing::PacketInfo&)> packet;  // may be empty
  std::function<void(int peerId, const uint8_t*, int, int)> remoteFrame;  // may be empty
  std::function<int()> dropEveryNth;                                      // may be empty
};

class Peer {
 public:
  Peer(PeerConfig config, PeerHooks hooks);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Builds and starts the pipeline; event 4113 follows once media flows, 4114 on failure.
  bool Start();
  // Fails the start (event 4114) unless it already succeeded.
  void StartTimedOut();
  // Offer: event 97, then one event 96 per local candidate.
  bool CreateOffer();
  // Applies the remote answer; false when it is not a session description.
  bool SetAnswer(const std::string& sdp);
  // Stops the pipeline and waits for its threads; no callback runs after it returns.
  void Stop();
  // Looks at the media path once; sends event 4131 (once) when it is lost: ICE failed, a
  // pipeline error after the start, or nothing from the remote side (RTP or RTCP) for
  // `silenceMs` since the answer. False once there is nothing more to watch.
  bool WatchMediaPath(int silenceMs);
  // Counters for the state record; waits for webrtcbin until `deadline` at the latest.
  bool State(tFrontState* out, std::chrono::steady_clock::time_point deadline);
  bool PushVideoFrame(const uint8_t* i420, int width, int height);

  void MuteAudio(bool mute);
  void MuteVideo(bool mute);

  int id() const { return config_.peerId; }
  int mode() const { return config_.mode; }
  bool customCapture() const { return config_.customCapture; }
  uint64_t Packets(bool audio) const { return (audio ? audioPackets_ : videoPackets_).load(); }

  // Media-thread entry points (public for the C callbacks).
  struct Impl;

 private:
  PeerConfig config_;
  PeerHooks hooks_;
  // Held by every call from outside against Start and Stop (never by GStreamer's threads, so
  // Stop may wait for them while holding it).
  std::mutex life_;
  void StopLocked();
  std::unique_ptr<Impl> impl_;
  std::atomic<uint64_t> audioPackets_{0}, videoPackets_{0};
  friend struct Impl;
};

// Once per process; false when GStreamer or a needed element is missing.
bool InitGstreamer();
// Makes the process's DTLS certificate (once; may take long).
void PrepareCertificate();
bool CertificateReady();

}  // namespace peerconnection
