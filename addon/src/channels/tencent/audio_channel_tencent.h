#pragma once
// The Tencent channel (type 2): a lesson over the live-room SDK through TxSdk::TxAvManager. The
// teacher creates the room and announces it ("tencent room create"); the others join once
// JavaScript hands them the room id. Everything here runs on the JavaScript thread; SDK results
// arrive as message 1327 and are handled by OnLocalNotify.
#include <memory>
#include <string>

#include "channels/audio_channel.h"

class AudioChannelTencent : public AudioChannel {
 public:
  AudioChannelTencent() = default;
  ~AudioChannelTencent() override = default;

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
  void OnTencentRoomCreate(const std::string& roomId) override;
  int OnLocalNotify(uint32_t message, uintptr_t data, intptr_t eventId) override;
  void LogOut() override;
  void PushTencentStream() override;
  void onUserLeaveRoom(const std::string& userJson) override;

  // Tests: the flags.
  bool InRoom() const { return inRoom_; }
  bool Joining() const { return joining_; }
  bool LoggedIn() const { return loggedIn_; }
  bool Disconnected() const { return m_bDisconnect; }
  int PushRetries() const { return pushRetries_; }
  int CreateRetries() const { return createRetries_; }

 private:
  void loginIMServer();
  void EnterRoom();
  void AddLocalRenderView();
  void SendCreateRoomToServer();
  void SendEvent(const std::string& json);
  void Release(const char* name);
  bool IsLocal(uint32_t uid) const;

  bool inRoom_ = false;
  bool initialised_ = false;
  bool m_bDisconnect = false;
  bool loggedIn_ = false;
  bool leaveArgument_ = true;
  bool loggingIn_ = false;
  bool joining_ = false;
  int32_t pushRetries_ = 0;
  int32_t createRetries_ = 0;
  int32_t savedX_ = 0, savedY_ = 0, savedCx_ = 0, savedCy_ = 0;
  uint32_t savedUid_ = 0;
};

// The main window given to the channel's Init; the room manager's events go there.
MainWindowHandle TencentMainWindow();
// Registers the channel's maker (type 2) with the holder.
void RegisterTencentChannel();
// The addon's shutdown, once the bridge window is closed: the room manager's entry thread
// joined, the SDK released.
void ShutdownTencentChannel();
