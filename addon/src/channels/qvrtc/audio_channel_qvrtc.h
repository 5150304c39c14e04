#pragma once
// The own-RTC channel (type 4): a lesson over qvlibclient. The channel is also the engine's
// host: its event handler and packet observer are handed to the engine at set-up, and the
// engine calls them on its own threads, which reach JavaScript only by posting.
//
// The AudioChannel operations run on the JavaScript thread, the only thread that calls the
// engine's operations (the publish at join success excepted, which the engine allows from its
// callback). Flags shared with the callbacks are atomics.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "channels/audio_channel.h"
#include "qvrtc/IRtcEngine.h"
#include "rtc_server_config.h"

// The slots the engine never calls. Both interfaces have an onReserved10 and onReserved11 of
// their own, so each gets its reserved bodies in a layer of its own.
class QvRtcEventHandlerBase : public QVRTC::IRtcEngineEventHandler {
 public:
  void onReserved10(int32_t) override {}
  void onReserved11(int32_t) override {}
  void onReserved16(int32_t, int32_t, int32_t) override {}
  void onReserved17(int32_t, int32_t, int32_t) override {}
  void onReserved18(int32_t, int32_t, int32_t) override {}
  void onReserved19(int32_t, int32_t, int32_t) override {}
  void onReserved20(int32_t, int32_t) override {}
  void onReserved21(int32_t, int32_t) override {}
  void onReserved22(int32_t, int32_t) override {}
  void onReserved23(int32_t, int32_t) override {}
  void onReserved26(int32_t, int32_t) override {}

 protected:
  ~QvRtcEventHandlerBase() = default;
};
class QvRtcPacketObserverBase : public QVRTC::IPacketObserver {
 public:
  bool onReserved0(int32_t, int32_t, int32_t) override { return true; }
  bool onReserved1(int32_t, int32_t) override { return true; }
  bool onReserved8(int32_t) override { return true; }
  bool onReserved9(int32_t) override { return true; }
  bool onReserved10(int32_t) override { return true; }
  bool onReserved11(int32_t) override { return true; }

 protected:
  ~QvRtcPacketObserverBase() = default;
};

class AudioChannelQvRtc : public AudioChannel,
                          public QvRtcEventHandlerBase,
                          public QvRtcPacketObserverBase {
 public:
  AudioChannelQvRtc();
  ~AudioChannelQvRtc() override;

  // AudioChannel
  int Init(MainWindowHandle mainWindow, NativeWindow classroomWindow,
           ChannelParams params) override;
  int Unit() override;
  int JoinChannel(const std::string& roomId, uint32_t uid, int role, int duration) override;
  int LeaveChannel(int reason) override;
  int OnMuteVideo(bool mute, uint32_t uid) override;
  int OnMuteAudio(bool mute, uint32_t uid) override;
  int SetRemoteVideo(NativeWindow window, uint32_t uid) override;
  void CloseMediaDevice() override;
  void OnUpdateDevice(const std::string& deviceJson) override;
  void onUserLeaveRoom(const std::string& userJson) override;

  // QVRTC::IRtcEngineEventHandler
  void onJoinRoom(const char* roomName, unsigned uid, int elapsedMs,
                  const QVRTC::RtcRemoteUser* users, int count) override;
  void onLeaveRoom() override;
  void onNeedReJoinRoom(const std::string& note) override;
  void onRemoteJoined(QVRTC::RtcRemoteUser user) override;
  void onRemoteLeaved(unsigned uid) override;
  void onExpiredUidDeleted(unsigned uid) override;
  void onPublished() override;
  void onSubscribed(unsigned uid) override;
  void onUnPublished() override;
  void onUnSubscribed(unsigned uid) override;
  void onAudioDeviceInserted() override;
  void onAudioDeviceRemoved() override;
  void onVideoDeviceInserted() override;
  void onVideoDeviceRemoved() override;
  void onError(int code, const char* text) override;
  void onRtcStats(const QVRTC::RtcStats* stats) override;
  void onMediaMuted(const QVRTC::MediaMuteInfo* info) override;

  // QVRTC::IPacketObserver
  bool onLocalCaptureAudioFrame(const QVRTC::RtcFrameInfo* frame, int length) override;
  bool onLocalCaptureVideoFrame(const QVRTC::RtcFrameInfo*, int) override { return true; }
  bool onRemoteRenderAudioFrame(int32_t frame, int32_t uid) override;
  bool onRemoteRenderVideoFrame(int32_t, int32_t) override { return true; }
  bool onRemoteRecvAudioFrame(const QVRTC::RtcPacketHeader*, const uint8_t*, int, unsigned,
                              int32_t) override {
    return false;
  }
  bool onRemoteRecvVideoFrame(const QVRTC::RtcPacketHeader*, const uint8_t*, int, unsigned,
                              int32_t) override {
    return false;
  }

  // The video attribute handed to publish and subscribe: 320x240 at 20 and 15 fps for a
  // teacher (0) or student (2), unset (-1) for anyone else.
  static QVRTC::RtcVideoAttribute GetVideoAttribute(int role);
  // The lesson role as the engine's role type: teacher 0 -> 1, watcher 1 -> 3, student 2 -> 2,
  // anything else 0 (which the engine refuses).
  static int MapRoleType(int role);

  // Reads the kept server list into the node list.
  bool ParseGrsNetworkNodeList();

  // The process ends (exit() or the addon's shutdown): callbacks closed, the engine let go, on a
  // thread of its own.
  static void ReleaseEngineAtExit();

  bool Joined() const { return joined_.load(); }
  bool Initialised() const { return initialised_; }
  const RtcServerConfig& ServerConfig() const { return config_; }
  const std::vector<QVRTC::NodePerf>& NodeList() const { return nodes_; }

 private:
  // A callback runs only while the channel is open; closing waits for those under way.
  class CallbackScope;
  // Leaves a room still open, stops the engine's module and engine and takes the callbacks
  // back. Once only; later engine calls are skipped.
  void ReleaseEngine();
  // From now on callbacks do nothing; returns once none is under way.
  void CloseCallbacks();
  bool IsLocal(uint32_t uid) const;
  void SendRemoteEvent(const char* type, uint32_t uid);
  void VolumeRecord(uint32_t uid, const QVRTC::RtcFrameInfo* frame, std::atomic<int>& counter);

  std::atomic<QVRTC::IRtcEngine*> engine_{nullptr};
  // The engine reported the join (and the own stream was published); JoinChannel does nothing
  // while it is set.
  std::atomic<bool> joined_{false};
  // A join was started and not yet left: leaving calls the engine's leaveRoom also while the
  // join is pending, and a join success that arrives after the leave is ignored.
  std::atomic<bool> roomActive_{false};
  std::atomic<int32_t> role_{3};
  std::atomic<uint32_t> ownUid_{0};
  std::atomic<bool> hasMainWindow_{false};
  // JavaScript thread (Init, the room calls, Release); the process end's release comes after
  // its last call.
  bool initialised_ = false;
  // The engine was let go for good (process end): nothing calls it any more.
  std::atomic<bool> engineReleased_{false};
  RtcServerConfig config_;              // JavaScript thread
  std::vector<QVRTC::NodePerf> nodes_;  // JavaScript thread

  std::atomic<int> localVolumeCalls_{0};
  std::atomic<int> remoteVolumeCalls_{0};

  std::mutex callbacksMutex_;
  std::condition_variable callbacksDone_;
  int callbacksRunning_ = 0;  // guarded by callbacksMutex_
  bool closed_ = false;       // guarded by callbacksMutex_
};

// Registers the channel's maker (type 4) with the holder.
void RegisterQvRtcChannel();
// The addon's shutdown: the engine let go and the channel object kept for the process.
void ShutdownQvRtcChannel();
