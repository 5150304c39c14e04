#pragma once
// CAVControl: the addon's module-global state, start-up (InitModule), identity update, log-out
// and shut-down (SendClose), the environment choice and the bridge window's timer ticks.
// Everything runs on the JavaScript thread unless a function says otherwise.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace CAVControl {

constexpr const char* kClientVersion = "2.2.3";

// The module identity; readable from any thread as a snapshot.
struct Identity {
  std::string hostUrl;
  int32_t environment = 0;  // 1 production, 2 staging, 3 test, 0 other
  std::string mobile;
  std::string userName;
  std::string deviceId = "123456";
  uint32_t userId = 0;
  uint32_t localUid = 0;
};
Identity GetIdentity();
// EnterRoom's updates (mobile when not empty, local uid).
void SetMobile(const std::string& mobile);
void SetLocalUid(uint32_t uid);

// Lesson fields written by EnterRoom; readable from any thread as a snapshot.
struct Lesson {
  std::string lessonId, roomId, channelName, roleName;
};
Lesson GetLesson();
void SetLesson(const Lesson& lesson);
// The channel type EnterRoom or the Agora-only methods asked for.
int32_t RequestedChannelType();
void SetRequestedChannelType(int32_t type);
// True at load and after every EnterRoom; the system-information worker clears it.
std::atomic<bool>& SystemInfoKeyPointFlag();

// The classroom client's window (an X11 window id); 0 until set. The video windows are told.
uint32_t ClassroomWindow();
void SetClassroomWindow(uint32_t window);

// The room change signal: broadcast by EnterRoom, LeaveRoom and SendClose.
std::mutex& RoomChangeMutex();
std::condition_variable& RoomChangeSignal();
void BroadcastRoomChange();
// The number of broadcasts so far; read holding RoomChangeMutex.
uint64_t RoomChangeCountLocked();

// JavaScript methods.
void InitModule(const std::string& moduleInfoJson);
void updateModuleInfo(const std::string& moduleInfoJson);
void setClassRoomWinHandler(std::optional<uint32_t> window);
void LogOut();
void SendClose();

// 1, 2 or 3 when `hostUrl` equals the production, staging or test chat address (settings
// productionHostUrl, stagingHostUrl, testHostUrl; exact, case-sensitive; an unset address
// matches nothing), else 0.
int32_t EnvironmentOf(const std::string& hostUrl);
int32_t GetEnvironment();
// Settings stagingApiBaseUrl for 2, testApiBaseUrl for 3, productionApiBaseUrl otherwise.
std::string ApiBaseUrlOf(int32_t environment);
std::string GetApiBaseUrl();

// The device-presence check of start-up: which chosen devices of device.ini are present.
struct DevicePresence {
  bool camera = true, mic = true, speaker = true;
};
void SetDevicePresenceQuery(std::function<DevicePresence()> query);
// {"MsgType":"last_device_change","data":[...]} or "" when every device is present.
std::string LastDeviceChangeEvent(const DevicePresence& presence);
void CheckLastDeviceChange();

// Before a join: reads device.ini, reports the stored results ("device_test_result") and
// applies the stored devices to the current channel.
void InitDeviceInfo();

// The bridge window's WM_TIMER (window thread).
void onChannelTimer(uint32_t id);

// The addon's shutdown: stops every service thread that start-up made, in bounded time, whether
// or not SendClose ran. The channels are the shutdown's next step. Safe to call twice.
void StopAtExit();

// Tests: back to the state at load (does not touch the bridge window).
void ResetForTesting();

}  // namespace CAVControl
