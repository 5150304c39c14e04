#pragma once
// The addon's side of the device choice: device lists from the WebRTC wrapper's device modules
// (ids shown to JavaScript as MD5 texts), the choice stored in device.ini (shared with Vantor),
// applying it to the current channel before a join, and the camera test window.
// Everything runs on the JavaScript thread except CheckDevicesPresent (device-presence thread).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio_channel.h"

class DeviceListCollector;
class IWebrtcAudioDevice;
class IWebrtcVideoDevice;

namespace devices {

// The wrapper's device modules; tests put their own in place (null: the wrapper's again).
void SetModulesForTesting(IWebrtcAudioDevice* audio, IWebrtcVideoDevice* video);

enum class Kind { Recording, Playout, Camera };
struct Entry {
  std::string name;  // UTF-8
  std::string id;    // the wrapper's id
};
// At most this many entries per list.
constexpr int kMaxDevices = 20;
std::vector<Entry> List(Kind kind);
// The module's current device; nothing when it reports none.
std::optional<Entry> Current(Kind kind);
bool Select(Kind kind, const std::string& id);
// The id JavaScript sees: the lowercase MD5 hex text of the wrapper's id.
std::string ShownId(const std::string& id);

// The index of the entry that a stored name (ANSI) names, or -1: an entry whose name (UTF-8,
// compared in ANSI) equals the stored name wins; otherwise the first entry whose name contains
// the stored name. An empty stored name names nothing.
int MatchName(const std::vector<Entry>& entries, const std::string& storedAnsi);

// device.ini in the data folder.
std::wstring DeviceIniPath();
struct Stored {
  std::string cameraName, cameraId, speakerName, micName;  // ANSI; empty when missing
  int32_t captureType = 0;
  int32_t result = 1, cpu = 1, memory = 1, netWork = 1, camera = 1, speaker = 1, mic = 1;
};
Stored ReadStored();

// The lists with their current entries, for getDeviceInfo.
void GetDeviceLists(DeviceListCollector& out);
// Each flag becomes true when the stored device of that kind is listed; others keep their value.
void CheckDevicesPresent(bool& camera, bool& mic, bool& speaker);
// The choice JavaScript made (DeviceNames JSON): names it gives are stored, the camera id is
// cleared.
void SaveDeviceNames(const std::string& deviceNamesJson);
// The channels' device update (OnUpdateDevice): selects the chosen devices in the WebRTC
// modules, stores their names and tells JavaScript {"MsgType": "UpdateDevice"}.
void UpdateDevices(const char* logName, const std::string& deviceChoiceJson,
                   MainWindowHandle mainWindow);
// Joins the current channel (the Agora one gets the stored capture type first); 0 without one.
int JoinCurrentChannel(const std::string& roomId, uint32_t uid, int role, int duration);
// startCaptureVantor: places the uid's window and starts the camera test in it.
void ShowCaptureTestWindow(uint32_t uid, const std::string& videoRectJson);

// What the Agora and Tencent channels take from the device choice; each channel installs its
// own when it is built (none: nothing is applied for that type).
class AgoraDeviceLayer {
 public:
  virtual ~AgoraDeviceLayer() = default;
  virtual int SetUseCam(const std::string& id) = 0;
  virtual int SetUseMic(const std::string& id) = 0;
  virtual int SetUsePlayer(const std::string& id) = 0;
  // The ids in use (empty: none).
  virtual void SetCurrentIds(const std::string& camera, const std::string& mic,
                             const std::string& speaker) = 0;
  virtual void SetCaptureType(int32_t type) = 0;
  virtual int32_t CaptureType() = 0;
  virtual bool HasFrameObserver() = 0;
  // The engine parameter "che.video.videoCaptureType" (when the parameter interface exists).
  virtual void SetVideoCaptureTypeParameter(int32_t type) = 0;
};
class TencentDeviceSink {
 public:
  virtual ~TencentDeviceSink() = default;
  virtual void SetCameraId(const std::string& id) = 0;
  virtual void SetMicId(const std::string& id) = 0;
  virtual void SetSpeakerId(const std::string& id) = 0;
};
void SetAgoraDeviceLayer(AgoraDeviceLayer* layer);
void SetTencentDeviceSink(TencentDeviceSink* sink);
AgoraDeviceLayer* GetAgoraDeviceLayer();
TencentDeviceSink* GetTencentDeviceSink();

}  // namespace devices

// Writes the non-empty texts of the selection into device.ini.
void WriteDeviceIni(DeviceSelection selection);
