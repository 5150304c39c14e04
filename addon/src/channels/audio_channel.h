#pragma once
// The media channel interface: one object per channel type (Agora, Tencent, own RTC), reached
// only through the channel holder. Operations run on the JavaScript thread; slot order is fixed.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/message_window.h"

// The addon's bridge window (target of posted JSON texts and owner of timers 1-5).
using MainWindowHandle = platform::MessageWindow*;
// A native window of the classroom client (an X11 window id here).
using NativeWindow = uint32_t;

struct ChannelParams {
  int32_t roleType = 3;  // 0 teacher, 1 watcher, 2 student, 3 unset
  uint32_t userId = 0;
  std::string roomId;
  int32_t isFace = 0;
  std::string reserved;
  std::string tencentSign;
  int32_t classType = 0;
};

// Handed by value to the device.ini writer; only non-empty texts are written.
struct DeviceSelection {
  std::wstring cameraName;
  std::wstring speakerName;
  std::wstring micName;
  std::wstring cameraId;
};

class AudioChannel {
 public:
  AudioChannel() = default;
  AudioChannel(const AudioChannel&) = delete;
  AudioChannel& operator=(const AudioChannel&) = delete;

  virtual ~AudioChannel();  // 0
  virtual int Init(MainWindowHandle mainWindow, NativeWindow classroomWindow,
                   ChannelParams params);  // 1
  virtual int Unit();                      // 2
  virtual int JoinChannel(const std::string& roomId, uint32_t uid, int role,
                          int duration);                               // 3
  virtual int LeaveChannel(int reason) = 0;                            // 4
  virtual int OnMuteVideo(bool mute, uint32_t uid) = 0;                // 5
  virtual int OnMuteAudio(bool mute, uint32_t uid) = 0;                // 6
  virtual void Reserved1(uint32_t value);                              // 7
  virtual int SetRemoteVideo(NativeWindow window, uint32_t uid) = 0;   // 8
  virtual void CloseMediaDevice();                                     // 9
  virtual void OnUpdateDevice(const std::string& deviceJson);          // 10
  virtual void OnSwitchDevice(int type, const std::string& deviceId);  // 11
  virtual void SetChannelProfile(int profile);                         // 12
  virtual void SetClientRole(int role);                                // 13
  virtual bool StartAudioMixing(const std::string& file, bool loopback, bool replace,
                                int cycle);                                       // 14
  virtual bool StopAudioMixing();                                                 // 15
  virtual bool PauseAudioMixing();                                                // 16
  virtual bool ResumeAudioMixing();                                               // 17
  virtual void OnFaceValue(int level);                                            // 18
  virtual void Reserved2(uint32_t value);                                         // 19
  virtual void OnTencentRoomCreate(const std::string& roomId);                    // 20
  virtual int OnLocalNotify(uint32_t message, uintptr_t data, intptr_t eventId);  // 21
  virtual void LogOut();                                                          // 22
  virtual void PushTencentStream();                                               // 23
  virtual void onUserLeaveRoom(const std::string& userJson);                      // 24
  virtual void OnAgoraJoinChannleSuc();                                           // 25
  virtual void OnJoinRoomTimeout();                                               // 26
  virtual void OnLocalVideoTimeout();                                             // 27
  virtual void OnLocalAudioTimeout();                                             // 28
  virtual void OnRemoteVideoTimeout();                                            // 29
  virtual void OnRemoteAudioTimeout();                                            // 30
  virtual int InitInstance();                                                     // 31
  virtual void StartRecordingVantor(int indicationIntervalMs);                    // 32
  virtual void StopRecordingVantor();                                             // 33
  virtual void StartCaptureVantor(NativeWindow window);                           // 34
  virtual void StopCaptureVantor();                                               // 35
  virtual void StartPlaybackVantor(std::string soundFile);                        // 36
  virtual void StopPlaybackVantor();                                              // 37
  virtual void EnableLastmileTest();                                              // 38
  virtual void DisableLastmileTest();                                             // 39

 protected:
  MainWindowHandle mainWindow_ = nullptr;
  NativeWindow classroomWindow_ = 0;
  ChannelParams params_;
};

// How channel code hands JSON texts to JavaScript: through the addon's bridge window.
constexpr uint32_t WM_MESSAGE_JSON_SEND = platform::WM_USER + 301;  // 1325
constexpr uint32_t WM_MESSAGE_JSON_POST = platform::WM_USER + 302;  // 1326

// Ours: a task for the window's own thread. wParam is a heap std::function<void()> that the
// window runs and frees; one still queued when the window closes is freed unrun.
constexpr uint32_t WM_MESSAGE_RUN_TASK = platform::WM_USER + 343;  // 1367

// Any thread: `task` runs later on the window's thread; false when the window refused it (it
// is then dropped unrun). For work a thread must not wait for.
bool PostTaskMessage(MainWindowHandle window, std::function<void()> task);

// Any thread: a copy of the text goes to JavaScript through the bridge window (message 1326);
// returns at once. False when there is no bridge window (the text is dropped).
bool PostJsonMessage(const std::string& utf8Json);
// The module installs its poster when it makes the bridge window.
void SetJsonPoster(bool (*post)(const std::string& utf8Json));
// The JavaScript thread: the text goes to JavaScript before this returns (message 1325 to the
// main window, which must not be sent while holding the channel mutex from another thread).
void SendJsonMessage(MainWindowHandle mainWindow, const char* utf8Json);
