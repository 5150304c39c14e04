// Frame and packet observers of the WebRTC manager.
#include <json/json.h>

#include <cstdarg>
#include <cstring>

#include "engine_internal.h"
#include "log_mgr.h"
#include "sys_helpers.h"

namespace qvrtc {

// ---------------------------------------------------------------- frames

bool CQvRtcEngineInternal::localCaptureAudioFrame(const TWebrtc_AudioFrame* frame, int length) {
  if (m_client_state != client_joined) return false;
  if (firstFrame_[0].exchange(false)) report("localCaptureAudioFrame");
  if (auto* o = packetObserver_.load(); o && frame) {
    QVRTC::RtcFrameInfo info{};
    const int map[7] = {0, 1, 2, 3, 4, 5, 7};
    for (int i = 0; i < 7; ++i) info.word[i] = frame->word[map[i]];
    o->onLocalCaptureAudioFrame(&info, length);
  }
  return true;
}

bool CQvRtcEngineInternal::localCaptureVideoFrame(const TWebrtc_VideoFrame* frame, int length) {
  if (m_client_state != client_joined) return false;
  if (firstFrame_[1].exchange(false)) report("localCaptureVideoFrame");
  if (auto* o = packetObserver_.load(); o && frame) {
    QVRTC::RtcFrameInfo info{};
    const int map[8] = {0, 1, 4, 5, 6, 7, 8, 9};
    for (int i = 0; i < 8; ++i) info.word[i] = frame->word[map[i]];
    o->onLocalCaptureVideoFrame(&info, length);
  }
  return true;
}

bool CQvRtcEngineInternal::localSendFrame(int kind, int32_t, int32_t) {
  if (m_client_state != client_joined) return false;
  if (kind == WEBRTC_MEDIA_AUDIO && firstFrame_[2].exchange(false)) report("localSendAudioFrame");
  if (kind == WEBRTC_MEDIA_VIDEO && firstFrame_[3].exchange(false)) report("localSendVideoFrame");
  return true;
}

bool CQvRtcEngineInternal::onRenderReceiverFrame(int, int32_t, int32_t, int peerId) {
  if (m_client_state != client_joined) return false;
  if (!m_listRemoteStreams.FindByPeerId(peerId, nullptr)) {
    errorReport("%s - No corresponding stream was found. peerId = %d",
                "CQvRtcEngineInternal::onRenderReceiverFrame", peerId);
    return false;
  }
  return true;
}

bool CQvRtcEngineInternal::onRtpReceiverPacket(int kind, const uint8_t* header, const uint8_t* data,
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
