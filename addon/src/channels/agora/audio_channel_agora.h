#pragma once
// The Agora channel (type 1): a lesson over the Agora RTC SDK. One engine for the process, set
// up by InitInstance; joins and leaves rooms; local and remote video in the per-user video
// windows; mutes, device switches, audio mixing, the device tests and the last-mile test; and
// the join and media watchdogs (timers 1-5 of the bridge window) whose events the dispatcher of
// agora_events handles. Every operation runs on the JavaScript thread.
#include <atomic>
#include <cstdint>
#include <string>

#include "channels/audio_channel.h"

class AudioChannelAgora : public AudioChannel {
 public:
  AudioChannelAgora();
  ~AudioChannelAgora() override;

  int Init(MainWindowHandle mainWindow, NativeWindow classroomWindow,
           ChannelParams params) override;
  int Unit() override;
  int JoinChannel(const std::string& roomId, uint32_t uid, int role, int duration) override;
  int LeaveChannel(int reason) override;
  int OnMuteVideo(bool mute, uint32_t uid) override;
  int OnMuteAudio(bool mute, uint32_t uid) override;
  int SetRemoteVideo(NativeWindow window, uint32_t uid) override;
  void OnUpdateDevice(const std::string& deviceJson) override;
  void OnSwitchDevice(int type, const std::string& deviceId) override;
  void SetChannelProfile(int profile) override;
  bool StartAudioMixing(const std::string& file, bool loopback, bool replace, int cycle) override;
  bool StopAudioMixing() override;
  bool PauseAudioMixing() override;
  bool ResumeAudioMixing() override;
  void OnFaceValue(int level) override;
  void onUserLeaveRoom(const std::string& userJson) override;
  void OnAgoraJoinChannleSuc() override;
  void OnJoinRoomTimeout() override;
  void OnLocalVideoTimeout() override;
  void OnLocalAudioTimeout() override;
  void OnRemoteVideoTimeout() override;
  void OnRemoteAudioTimeout() override;
  int InitInstance() override;
  void StartRecordingVantor(int indicationIntervalMs) override;
  void StopRecordingVantor() override;
  void StartCaptureVantor(NativeWindow window) override;
  void StopCaptureVantor() override;
  void StartPlaybackVantor(std::string soundFile) override;
  void StopPlaybackVantor() override;
  void EnableLastmileTest() override;
  void DisableLastmileTest() override;

  bool Initialised() const { return initialised_; }
  uint32_t OwnUid() const { return ownUid_; }

 private:
  // A watchdog timer of the main window: armed (ms > 0) or killed on the window's thread.
  void SetWatchTimer(uint32_t id, uint32_t ms);
  // The device tests need a set-up engine; false when the layer is not ready.
  bool DeviceTestReady(const char* step);
  bool MixingUsable();

  bool initialised_ = false;
  uint32_t ownUid_ = 0;
  bool watcher_ = false;
};

// Registers the Agora channel's maker with the channel holder and its device layer with the
// device choice.
void RegisterAgoraChannel();
// The addon's shutdown: the engine released, nothing called back any more.
void ShutdownAgoraChannel();

// The pause between asking the face glue to let go and telling the engine to stop (leave 110 ms,
// own-video mute 150 ms); tests shorten it.
void SetFaceReleasePausesForTesting(int leaveMs, int muteMs);
