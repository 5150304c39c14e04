/*
 * Answers true from every frame callback it overrides and ignores the arguments, so a test's
 * subclass need only replace the callbacks it wants to observe. A replacement takes over the
 * return value too, and must itself return true to go on accepting.
 */
#pragma once
// Observers that accept everything, for tests to override only what they look at.
#include "peerconnection/webrtc_manager.h"

class QuietFrameObserver : public CWebrtc_FrameObserver {
 public:
  bool localCaptureAudioFrame(const TWebrtc_AudioFrame*, int) override { return true; }
  bool localCaptureVideoFrame(const TWebrtc_VideoFrame*, int) override { return true; }
  bool localSendFrame(int, int32_t, int32_t) override { return true; }
  bool onRenderReceiverFrame(int, int32_t, int32_t, int) override { return true; }
  bool onReserved4(int32_t, int32_t, int32_t, int32_t) override { return true; }
  bool onRtpReceiverPacket(int, const uint8_t*, const uint8_t*, int, int, int32_t) override {
    return true;
  }
  bool onReserved6(int32_t, int32_t) override { return true; }
  bool onReserved7(int32_t, int32_t, int32_t, int32_t) override { return true; }
  bool onReserved8(int32_t, int32_t, int32_t, int32_t) override { return true; }
};
