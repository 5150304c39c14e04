#pragma once
// The Agora engine's events: CAGEngineEventHandler turns every SDK callback into a record and
// hands it to one dispatcher, OnAgoraEngineEvent, on the SDK's thread. The dispatcher posts JSON
// events to JavaScript and analytics key points through the bridge window, writes typed log
// records, asks the bridge window's thread for the watchdog timer changes, and watches network,
// processor, local-video and remote-video quality against the core configuration.
//
// The remote-user watchdogs (timers 4 and 5) are kept per user: each joined user has its own
// deadlines, and the window timer is armed for the earliest one, so one user's first frame or
// departure never stops another user's watchdog.
#include <atomic>
#include <cstdint>
#include <string>

#include "agora/agora_rtc_engine.h"

namespace agora_events {

enum EventId : int {
  kError = 2025,
  kJoinChannelSuccess = 2031,
  kRejoinChannelSuccess = 2032,
  kLeaveChannel = 2034,
  kUserOffline = 2035,
  kUserJoined = 2036,
  kFirstRemoteVideoDecoded = 2037,
  kAudioQuality = 2038,
  kUserMuteAudio = 2040,
  kUserMuteVideo = 2041,
  kAudioVolumeIndication = 2042,
  kNetworkQuality = 2043,
  kFirstLocalAudioFrame = 2044,
  kFirstRemoteAudioFrame = 2045,
  kFirstLocalVideoFrame = 2046,
  kDeviceStateChanged = 2048,
  kAudioDeviceVolumeChanged = 2049,
  kRtcStats = 2050,
  kLocalVideoStats = 2051,
  kRemoteVideoStats = 2052,
  kConnectionLost = 2053,
  kLastmileQuality = 2054,
  kAudioMixingFinished = 2055,
};

// Records handed to the dispatcher; each lives for the call only.
struct ErrorRecord {
  int code;
  std::string message;
};
struct JoinRecord {
  std::string channel;
  uint32_t uid;
  int elapsed;
};
struct ElapsedRecord {
  int elapsed;
};
struct UidRecord {
  uint32_t uid;
};
struct UidElapsedRecord {
  uint32_t uid;
  int elapsed;
};
struct RemoteVideoRecord {
  uint32_t uid;
  int width, height, elapsed;
};
struct AudioQualityRecord {
  uint32_t uid;
  int quality;
  uint16_t delay, lost;
};
struct MuteRecord {
  uint32_t uid;
  bool muted;
};
struct VolumeRecord {
  unsigned int count;  // at most 16 pairs
  agora::rtc::AudioVolumeInfo speakers[16];
};
struct NetworkQualityRecord {
  uint32_t uid;
  int txQuality, rxQuality;
};
struct DeviceStateRecord {
  int kind;  // 1 audio, 2 video
  std::string deviceId;
  int deviceType;
  int deviceState;
};
struct DeviceVolumeRecord {
  int deviceType;
  int volume;
  bool muted;
};
struct QualityRecord {
  int quality;
};
// 2050, 2051 and 2052 carry the SDK's own statistics records.

// The flags the channel writes on the JavaScript thread.
void SetLocalVideoFailed(bool failed);
void SetOwnVideoMuted(bool muted);
// Remote watchdogs: the expiry of timer 4 (video) or 5 (audio) on the window's thread reports
// every user whose deadline has passed and arms the timer for the next one.
void OnRemoteTimer(bool video);
// LeaveChannel: every remote watchdog ends.
void StopRemoteWatches();
// The deadlines still pending (tests).
size_t PendingRemoteWatches(bool video);
// Tests: counters, flags and watches back to the start.
void ResetForTesting();

}  // namespace agora_events

// The dispatcher (any thread; SDK callback threads in practice). Ids it does not know do nothing.
void OnAgoraEngineEvent(int eventId, const void* record);

class CAGEngineEventHandler : public agora::rtc::IRtcEngineEventHandler {
 public:
  using Dispatcher = void (*)(int eventId, const void* record);
  // Empty until InitInstance installs the dispatcher; callbacks then only log.
  void SetDispatcher(Dispatcher dispatcher);

  void onError(int err, const char* msg) override;
  void onJoinChannelSuccess(const char* channel, agora::rtc::uid_t uid, int elapsed) override;
  void onRejoinChannelSuccess(const char* channel, agora::rtc::uid_t uid, int elapsed) override;
  void onLeaveChannel(const agora::rtc::RtcStats& stats) override;
  void onUserOffline(agora::rtc::uid_t uid, int reason) override;
  void onUserJoined(agora::rtc::uid_t uid, int elapsed) override;
  void onFirstRemoteVideoDecoded(agora::rtc::uid_t uid, int width, int height,
                                 int elapsed) override;
  void onAudioQuality(agora::rtc::uid_t uid, int quality, unsigned short delay,
                      unsigned short lost) override;
  void onUserMuteAudio(agora::rtc::uid_t uid, bool muted) override;
  void onUserMuteVideo(agora::rtc::uid_t uid, bool muted) override;
  void onAudioVolumeIndication(const agora::rtc::AudioVolumeInfo* speakers,
                               unsigned int speakerNumber, int totalVolume) override;
  void onNetworkQuality(agora::rtc::uid_t uid, int txQuality, int rxQuality) override;
  void onFirstLocalAudioFrame(int elapsed) override;
  void onFirstRemoteAudioFrame(agora::rtc::uid_t uid, int elapsed) override;
  void onFirstLocalVideoFrame(int width, int height, int elapsed) override;
  void onAudioDeviceStateChanged(const char* deviceId, int deviceType, int deviceState) override;
  void onVideoDeviceStateChanged(const char* deviceId, int deviceType, int deviceState) override;
  void onAudioDeviceVolumeChanged(int deviceType, int volume, bool muted) override;
  void onRtcStats(const agora::rtc::RtcStats& stats) override;
  void onLocalVideoStats(const agora::rtc::LocalVideoStats& stats) override;
  void onRemoteVideoStats(const agora::rtc::RemoteVideoStats& stats) override;
  void onConnectionLost() override;
  void onLastmileQuality(int quality) override;
  void onAudioMixingFinished() override;
  void onFirstRemoteVideoFrame(agora::rtc::uid_t uid, int width, int height, int elapsed) override;
  void onCameraReady() override;
  void onVideoStopped() override;
  void onAudioTransportQuality(agora::rtc::uid_t uid, unsigned short delay,
                               unsigned short lost) override;
  void onVideoTransportQuality(agora::rtc::uid_t uid, unsigned short delay,
                               unsigned short lost) override;
  void onAudioRecorderException(int elapsed) override;

 private:
  void Dispatch(int eventId, const void* record);
  std::atomic<Dispatcher> dispatcher_{nullptr};
};

// The one handler given to the engine; lives for the process.
CAGEngineEventHandler& AgoraEventHandler();
