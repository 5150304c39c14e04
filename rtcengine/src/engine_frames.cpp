// Frame and packet observers of the WebRTC manager. These run for every frame and packet on the
// manager's media threads: after the first frame of a publish they allocate nothing, and the
// captured-frame path takes no lock.
#include <cstring>

#include "engine_media.h"
#include "log_mgr.h"

namespace qvrtc {

namespace {
// Words of the manager's frame records that the host's frame record takes, in order.
constexpr int kAudioWords[7] = {0, 1, 2, 3, 4, 5, 7};
constexpr int kVideoWords[8] = {0, 1, 4, 5, 6, 7, 8, 9};
// First-frame flags, in the order of firstFrame_.
enum { kCaptureAudio, kCaptureVideo, kSendAudio, kSendVideo };
}  // namespace

bool ReportedPeers::First(int32_t peerId) {
  std::lock_guard<std::mutex> g(m_);
  for (int i = 0; i < used_; ++i)
    if (ids_[i] == peerId) return false;
  ids_[next_] = peerId;
  next_ = (next_ + 1) % kSize;
  if (used_ < kSize) ++used_;
  return true;
}

// ---------------------------------------------------------------- frames

bool EngineMedia::localCaptureAudioFrame(const TWebrtc_AudioFrame* frame, int length) {
  if (m_client_state != client_joined) return false;
  if (firstFrame_[kCaptureAudio].exchange(false)) report("localCaptureAudioFrame");
  if (auto* o = packetObserver_.load(); o && frame) {
    QVRTC::RtcFrameInfo info{};
    for (int i = 0; i < 7; ++i) info.word[i] = frame->word[kAudioWords[i]];
    o->onLocalCaptureAudioFrame(&info, length);
  }
  return true;
}

bool EngineMedia::localCaptureVideoFrame(const TWebrtc_VideoFrame* frame, int length) {
  if (m_client_state != client_joined) return false;
  if (firstFrame_[kCaptureVideo].exchange(false)) report("localCaptureVideoFrame");
  if (auto* o = packetObserver_.load(); o && frame) {
    QVRTC::RtcFrameInfo info{};
    for (int i = 0; i < 8; ++i) info.word[i] = frame->word[kVideoWords[i]];
    o->onLocalCaptureVideoFrame(&info, length);
  }
  return true;
}

bool EngineMedia::localSendFrame(int kind) {
  if (m_client_state != client_joined) return false;
  if (kind == WEBRTC_MEDIA_AUDIO && firstFrame_[kSendAudio].exchange(false))
    report("localSendAudioFrame");
  if (kind == WEBRTC_MEDIA_VIDEO && firstFrame_[kSendVideo].exchange(false))
    report("localSendVideoFrame");
  return true;
}

bool EngineMedia::onRenderReceiverFrame(int peerId) {
  if (m_client_state != client_joined) return false;
  if (!m_listRemoteStreams.FindByPeerId(peerId, nullptr)) {
    if (unknownRenderPeers_.First(peerId))
      errorReport("%s - No corresponding stream was found. peerId = %d",
                  "CQvRtcEngineInternal::onRenderReceiverFrame", peerId);
    return false;
  }
  return true;
}

bool EngineMedia::onRtpReceiverPacket(int kind, const uint8_t* header, const uint8_t* data,
                                      int length, int peerId, int32_t last) {
  if (m_client_state != client_joined) return false;
  QVRTC::IPacketObserver* o = packetObserver_.load();
  if (!o) return true;
  QVRTC::RtcPacketHeader h{};
  if (header) {
    // All of the header but the three bytes after its first one.
    h.bytes[0] = header[0];
    std::memcpy(h.bytes + 4, header + 4, sizeof h.bytes - 4);
  }
  RtcStreamInfo r;
  if (!m_listRemoteStreams.FindByPeerId(peerId, &r)) {
    if (unknownPacketPeers_.First(peerId))
      errorReport("%s - No corresponding stream was found. peerId = %d",
                  "CQvRtcEngineInternal::onRtpReceiverPacket", peerId);
    return false;
  }
  if (kind == WEBRTC_MEDIA_AUDIO)
    o->onRemoteRecvAudioFrame(&h, data, length, r.uid, last);
  else if (kind == WEBRTC_MEDIA_VIDEO)
    o->onRemoteRecvVideoFrame(&h, data, length, r.uid, last);
  return true;
}

}  // namespace qvrtc
