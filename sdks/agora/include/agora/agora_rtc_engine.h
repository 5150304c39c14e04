#pragma once
// The RTC SDK used by Vantor's device tests and the addon's Agora channel: an engine made by the
// exported factory, four interfaces queried from it by number, device collections, the device
// tests, the video-frame observer and the event handler. The order of the virtual functions is
// the binary contract with callers. Every callback arrives on one of the SDK's own threads, never
// on the caller's and never while the SDK holds a lock of its own.
#include <cstddef>
#include <cstdint>

#define AGORA_API __attribute__((visibility("default")))

namespace agora {

namespace media {

// A camera frame as the observer sees it: I420 planes (type 0).
struct VideoFrame {
  int type;  // 0: I420
  int width;
  int height;
  int yStride;
  int uStride;
  int vStride;
  void* yBuffer;
  void* uBuffer;
  void* vBuffer;
  int rotation;
  int64_t renderTimeMs;
};

class IVideoFrameObserver {
 public:
  // On the capture thread for every captured frame; true lets the frame go on (changed or not).
  virtual bool onCaptureVideoFrame(VideoFrame& frame) = 0;
  // For every frame rendered of a user.
  virtual bool onRenderVideoFrame(unsigned int uid, VideoFrame& frame) = 0;

 protected:
  ~IVideoFrameObserver() = default;
};

// Interface 4 of the engine.
class IMediaEngine {
 public:
  virtual void release() = 0;
  // nullptr unregisters. The observer must stay alive while registered.
  virtual int registerVideoFrameObserver(IVideoFrameObserver* observer) = 0;

 protected:
  ~IMediaEngine() = default;
};

}  // namespace media

namespace rtc {

using uid_t = unsigned int;
using view_t = void*;  // a native window: an X11 window id held in a pointer-sized word

// Error results are negative: -code.
enum ErrorCode {
  ERR_OK = 0,
  ERR_FAILED = 1,
  ERR_INVALID_ARGUMENT = 2,
  ERR_NOT_READY = 3,
  ERR_NOT_SUPPORTED = 4,
  ERR_REFUSED = 5,
  ERR_NOT_INITIALIZED = 7,
  ERR_INVALID_APP_ID = 101,
  ERR_NO_DEVICE = 1005,
  ERR_DEVICE_OPEN_FAILED = 1006,
};

// Interfaces of the engine, by the number given to queryInterface.
enum InterfaceId {
  kAudioDeviceManagerId = 1,
  kVideoDeviceManagerId = 2,
  kParametersId = 3,
  kMediaEngineId = 4,
};

// Device types of the device-state and device-volume events.
enum MediaDeviceType {
  kPlayoutDevice = 0,
  kRecordingDevice = 1,
  kVideoRenderDevice = 2,
  kVideoCaptureDevice = 3,
};
// Device states: 1 active; anything else means the device can no longer be used.
enum MediaDeviceState {
  kDeviceStateActive = 1,
  kDeviceStateDisabled = 2,
  kDeviceStateNotPresent = 4,
  kDeviceStateUnplugged = 8,
};

enum { kMaxDeviceIdLength = 512 };

enum ChannelProfile { kProfileCommunication = 0, kProfileLiveBroadcasting = 1 };
enum ClientRole { kRoleBroadcaster = 1, kRoleAudience = 2 };
enum UserOfflineReason { kOfflineQuit = 0, kOfflineDropped = 1 };
// Quality: 0 unknown, 1 excellent ... 6 down.
enum Quality {
  kQualityUnknown = 0,
  kQualityExcellent = 1,
  kQualityGood = 2,
  kQualityPoor = 3,
  kQualityBad = 4,
  kQualityVeryBad = 5,
  kQualityDown = 6,
};

struct AudioVolumeInfo {
  uid_t uid;
  unsigned int volume;  // 0-255
};
static_assert(sizeof(AudioVolumeInfo) == 8);

struct RtcStats {
  unsigned int duration;  // seconds in the channel
  unsigned int txBytes;
  unsigned int rxBytes;
  unsigned short txKBitRate;
  unsigned short rxKBitRate;
  unsigned short rxAudioKBitRate;
  unsigned short txAudioKBitRate;
  unsigned short rxVideoKBitRate;
  unsigned short txVideoKBitRate;
  unsigned int userCount;
  double cpuAppUsage;
  double cpuTotalUsage;
};
static_assert(sizeof(RtcStats) == 48 && offsetof(RtcStats, txKBitRate) == 12 &&
              offsetof(RtcStats, userCount) == 24 && offsetof(RtcStats, cpuAppUsage) == 32);

struct LocalVideoStats {
  int sentBitrate;  // kbit/s
  int sentFrameRate;
};
static_assert(sizeof(LocalVideoStats) == 8);

struct RemoteVideoStats {
  uid_t uid;
  int delay;
  int width;
  int height;
  int receivedBitrate;
  int receivedFrameRate;
};
static_assert(sizeof(RemoteVideoStats) == 24 &&
              offsetof(RemoteVideoStats, receivedFrameRate) == 20);

// Where a user's video is drawn: a native window, the render mode (1 hidden, 2 fit), the user
// (0: the local user).
struct VideoCanvas {
  view_t view;
  int renderMode;
  uid_t uid;
};

class IRtcEngineEventHandler {
 public:
  virtual ~IRtcEngineEventHandler() = default;
  virtual void onError(int err, const char* msg) {}
  virtual void onJoinChannelSuccess(const char* channel, uid_t uid, int elapsed) {}
  virtual void onRejoinChannelSuccess(const char* channel, uid_t uid, int elapsed) {}
  virtual void onLeaveChannel(const RtcStats& stats) {}
  virtual void onUserOffline(uid_t uid, int reason) {}
  virtual void onUserJoined(uid_t uid, int elapsed) {}
  virtual void onFirstRemoteVideoDecoded(uid_t uid, int width, int height, int elapsed) {}
  virtual void onAudioQuality(uid_t uid, int quality, unsigned short delay, unsigned short lost) {}
  virtual void onUserMuteAudio(uid_t uid, bool muted) {}
  virtual void onUserMuteVideo(uid_t uid, bool muted) {}
  // speakers: `speakerNumber` entries, valid for the call only; totalVolume 0-255.
  virtual void onAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int speakerNumber,
                                       int totalVolume) {}
  virtual void onNetworkQuality(uid_t uid, int txQuality, int rxQuality) {}
  virtual void onFirstLocalAudioFrame(int elapsed) {}
  virtual void onFirstRemoteAudioFrame(uid_t uid, int elapsed) {}
  virtual void onFirstLocalVideoFrame(int width, int height, int elapsed) {}
  virtual void onAudioDeviceStateChanged(const char* deviceId, int deviceType, int deviceState) {}
  virtual void onVideoDeviceStateChanged(const char* deviceId, int deviceType, int deviceState) {}
  virtual void onAudioDeviceVolumeChanged(int deviceType, int volume, bool muted) {}
  virtual void onRtcStats(const RtcStats& stats) {}
  virtual void onLocalVideoStats(const LocalVideoStats& stats) {}
  virtual void onRemoteVideoStats(const RemoteVideoStats& stats) {}
  virtual void onConnectionLost() {}
  virtual void onLastmileQuality(int quality) {}
  virtual void onAudioMixingFinished() {}
  virtual void onFirstRemoteVideoFrame(uid_t uid, int width, int height, int elapsed) {}
  virtual void onCameraReady() {}
  virtual void onVideoStopped() {}
  virtual void onAudioTransportQuality(uid_t uid, unsigned short delay, unsigned short lost) {}
  virtual void onVideoTransportQuality(uid_t uid, unsigned short delay, unsigned short lost) {}
  virtual void onAudioRecorderException(int elapsed) {}
};

// The devices of one kind at the moment of enumeration. Names and ids are UTF-8 texts of at
// most 511 bytes.
class IDeviceCollection {
 public:
  virtual int getCount() = 0;
  // Fills `name` and `id` (each kMaxDeviceIdLength bytes); 0 or a negative error.
  virtual int getDevice(int index, char name[kMaxDeviceIdLength], char id[kMaxDeviceIdLength]) = 0;
  // Makes the device with this id the one in use; 0 or a negative error (no such device).
  virtual int setDevice(const char* id) = 0;
  virtual void release() = 0;

 protected:
  ~IDeviceCollection() = default;
};

// Interface 1: speakers and microphones. Volumes run 0-255; they act on the device in use.
class IAudioDeviceManager {
 public:
  virtual IDeviceCollection* enumeratePlaybackDevices() = 0;
  virtual IDeviceCollection* enumerateRecordingDevices() = 0;
  virtual int setPlaybackDevice(const char* id) = 0;
  virtual int setRecordingDevice(const char* id) = 0;
  virtual int setPlaybackDeviceVolume(int volume) = 0;
  virtual int getPlaybackDeviceVolume(int* volume) = 0;
  virtual int setRecordingDeviceVolume(int volume) = 0;
  virtual int getRecordingDeviceVolume(int* volume) = 0;
  virtual int setPlaybackDeviceMute(bool mute) = 0;
  virtual int getPlaybackDeviceMute(bool* mute) = 0;
  virtual int setRecordingDeviceMute(bool mute) = 0;
  virtual int getRecordingDeviceMute(bool* mute) = 0;
  // Plays the sound file (WAV, 16-bit PCM) on the playback device in use, over and over, until
  // stopped.
  virtual int startPlaybackDeviceTest(const char* filePath) = 0;
  virtual int stopPlaybackDeviceTest() = 0;
  // Reports the level of the recording device in use every `indicationInterval` ms through
  // onAudioVolumeIndication (one speaker, uid 0), until stopped.
  virtual int startRecordingDeviceTest(int indicationInterval) = 0;
  virtual int stopRecordingDeviceTest() = 0;
  virtual void release() = 0;

 protected:
  ~IAudioDeviceManager() = default;
};

// Interface 2: cameras.
class IVideoDeviceManager {
 public:
  virtual IDeviceCollection* enumerateVideoDevices() = 0;
  virtual int setDevice(const char* id) = 0;
  virtual int getDevice(char id[kMaxDeviceIdLength]) = 0;
  // Captures from the camera in use and draws into the window until stopped; every captured
  // frame also reaches the registered video-frame observer.
  virtual int startDeviceTest(view_t hwnd) = 0;
  virtual int stopDeviceTest() = 0;
  virtual void release() = 0;

 protected:
  ~IVideoDeviceManager() = default;
};

// Interface 3: the engine's named parameters. setParameters takes a JSON object whose members
// are set one by one.
class IEngineParameters {
 public:
  virtual void release() = 0;
  virtual int setBool(const char* key, bool value) = 0;
  virtual int setInt(const char* key, int value) = 0;
  virtual int setUInt(const char* key, unsigned int value) = 0;
  virtual int setNumber(const char* key, double value) = 0;
  virtual int setString(const char* key, const char* value) = 0;
  // `value` is a JSON text.
  virtual int setObject(const char* key, const char* value) = 0;
  virtual int setParameters(const char* json) = 0;
  virtual int getInt(const char* key, int* value) = 0;
  // Turns a file path into the form the engine opens (UTF-8, '/' separators); `value` gets at
  // most kMaxDeviceIdLength bytes.
  virtual int convertPath(const char* filePath, char value[kMaxDeviceIdLength]) = 0;

 protected:
  ~IEngineParameters() = default;
};

struct RtcEngineContext {
  IRtcEngineEventHandler* eventHandler;
  const char* appId;  // 32 lowercase hexadecimal characters
};

class IRtcEngine {
 public:
  // Ends the engine; sync false returns at once and finishes on the SDK's own thread.
  virtual void release(bool sync = false) = 0;
  virtual int initialize(const RtcEngineContext& context) = 0;
  // 0 and the interface in *inter, or a negative error.
  virtual int queryInterface(InterfaceId iid, void** inter) = 0;
  virtual int setChannelProfile(int profile) = 0;
  virtual int setClientRole(int role, const char* permissionKey) = 0;
  virtual int joinChannel(const char* token, const char* channelId, const char* info,
                          uid_t uid) = 0;
  virtual int leaveChannel() = 0;
  virtual int enableVideo() = 0;
  virtual int disableVideo() = 0;
  virtual int setVideoProfile(int profile, bool swapWidthAndHeight) = 0;
  virtual int setupLocalVideo(const VideoCanvas& canvas) = 0;
  virtual int setupRemoteVideo(const VideoCanvas& canvas) = 0;
  virtual int enableLastmileTest() = 0;
  virtual int disableLastmileTest() = 0;

 protected:
  ~IRtcEngine() = default;
};

}  // namespace rtc
}  // namespace agora

extern "C" {
// A new engine; released with IRtcEngine::release.
AGORA_API agora::rtc::IRtcEngine* createAgoraRtcEngine();
// The SDK's version text; *build (when given) gets the build number.
AGORA_API const char* getAgoraRtcEngineVersion(int* build);
}
