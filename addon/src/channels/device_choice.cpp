/*
 * Lists recording, playout and camera devices, matches them against the names kept in device.ini,
 * and applies and stores a new choice. Device calls go through the modules in Sources(), or the
 * WebRTC wrapper's own when none is installed. Ids leave for JavaScript only as MD5 texts, so an
 * incoming choice is resolved by hashing the ids of a fresh list. Names are UTF-8 in an Entry,
 * ANSI when compared and UTF-16 in the ini file. A join reads the current channel from the holder
 * and hands an Agora channel its capture type first.
 */
#include "device_choice.h"

#include <atomic>
#include <cstring>

#include "channel_holder.h"
#include "device_sources.h"
#include "common/common.h"
#include "common/ini.h"
#include "peerconnection/webrtc_manager.h"
#include "platform/json.h"
#include "platform/text.h"
#include "services/json_log.h"
#include "services/json_records.h"
#include "services/utilities.h"
#include "video_wnd.h"

namespace devices {

namespace {
DeviceSources sources;
}  // namespace
DeviceSources& Sources() { return sources; }

namespace {

// The pointer is loaded once into a local, so the value tested is the value returned even if
// another thread swaps the module in between.
IWebrtcAudioDevice* Audio() {
  IWebrtcAudioDevice* m = Sources().audio.load();
  return m ? m : GetWebrtcAudio();
}
IWebrtcVideoDevice* Video() {
  IWebrtcVideoDevice* m = Sources().video.load();
  return m ? m : GetWebrtcVideo();
}

// strnlen stops at the array's size, so a text that fills its field without a terminating null is
// still copied without reading past it.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

Entry ToEntry(const TWebrtc_DeviceInfo& info) {
  return {Field(info.name, sizeof info.name), Field(info.id, sizeof info.id)};
}

// A name as device.ini stores it: UTF-8 through the ANSI code page into UTF-16.
std::wstring StoredName(const std::string& utf8) { return AnsiToWide(Utf8ToAnsi(utf8)); }

// The list of one kind with its current entry for JavaScript.
void Collect(Kind kind, const std::string& storedName,
             void (DeviceListCollector::*add)(const char*, const char*),
             void (DeviceListCollector::*setCurrent)(const char*, const char*),
             DeviceListCollector& out) {
  // One snapshot serves both the output and the search, so the current entry is one of those just
  // added. The order of preference is the stored name, then the module's current device, then the
  // first entry.
  std::vector<Entry> entries = List(kind);
  for (const Entry& e : entries) (out.*add)(e.name.c_str(), ShownId(e.id).c_str());
  int current = MatchName(entries, storedName);
  if (current < 0) {
    std::optional<Entry> reported = Current(kind);
    // The first entry is the fallback only when the module reports no device or one without an id.
    // A reported id that is not in the list leaves current at -1, and the current entry is then
    // set to empty texts.
    if (reported && !reported->id.empty()) {
      for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].id == reported->id) {
          current = static_cast<int>(i);
          break;
        }
    } else if (!entries.empty()) {
      current = 0;
    }
  }
  if (current < 0) {
    (out.*setCurrent)("", "");
  } else {
    const Entry& e = entries[static_cast<size_t>(current)];
    (out.*setCurrent)(e.name.c_str(), ShownId(e.id).c_str());
  }
}

// An MD5 text cannot be turned back into an id, so each listed id is hashed and compared. Returns
// the index of the first match, or -1 for an empty or unknown text.
int FindShownId(const std::vector<Entry>& entries, const std::string& shownId) {
  if (shownId.empty()) return -1;
  for (size_t i = 0; i < entries.size(); ++i)
    if (ShownId(entries[i].id) == shownId) return static_cast<int>(i);
  return -1;
}

}  // namespace

void SetAgoraDeviceLayer(AgoraDeviceLayer* layer) { Sources().agora.store(layer); }
void SetTencentDeviceSink(TencentDeviceSink* sink) { Sources().tencent.store(sink); }
AgoraDeviceLayer* GetAgoraDeviceLayer() { return Sources().agora.load(); }
TencentDeviceSink* GetTencentDeviceSink() { return Sources().tencent.load(); }

std::vector<Entry> List(Kind kind) {
  std::vector<TWebrtc_DeviceInfo> buffer(kMaxDevices);
  // Zeroed first, so an entry the module counts but does not fill reads as empty texts.
  std::memset(buffer.data(), 0, buffer.size() * sizeof(TWebrtc_DeviceInfo));
  int count = -1;
  switch (kind) {
    case Kind::Recording:
      count = Audio()->RecordingDevices(buffer.data(), kMaxDevices);
      break;
    case Kind::Playout:
      count = Audio()->PlayoutDevices(buffer.data(), kMaxDevices);
      break;
    case Kind::Camera:
      count = Video()->Cameras(buffer.data(), kMaxDevices);
      break;
  }
  // Keeps the loop inside the buffer: a failure value such as -1 gives an empty list, and a
  // reported 25 is cut to 20.
  count = std::max(0, std::min(count, kMaxDevices));
  std::vector<Entry> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(ToEntry(buffer[static_cast<size_t>(i)]));
  return out;
}

std::optional<Entry> Current(Kind kind) {
  TWebrtc_DeviceInfo info;
  // Zeroed so that a field the module leaves untouched becomes an empty text; Collect relies on
  // this when it tests for an empty id.
  std::memset(&info, 0, sizeof info);
  bool ok = false;
  switch (kind) {
    case Kind::Recording:
      ok = Audio()->CurrentRecordingDevice(&info);
      break;
    case Kind::Playout:
      ok = Audio()->CurrentPlayoutDevice(&info);
      break;
    case Kind::Camera:
      ok = Video()->CurrentCamera(&info);
      break;
  }
  if (!ok) return std::nullopt;
  return ToEntry(info);
}

// Takes the wrapper's own id, not the MD5 text; a caller holding a shown id must find its entry
// first, as UpdateDevices does.
bool Select(Kind kind, const std::string& id) {
  switch (kind) {
    case Kind::Recording:
      return Audio()->SelectRecordingDevice(id.c_str());
    case Kind::Playout:
      return Audio()->SelectPlayoutDevice(id.c_str());
    case Kind::Camera:
      return Video()->SelectCamera(id.c_str());
  }
  return false;
}

std::string ShownId(const std::string& id) {
  // 32 hex digits and the terminating null.
  char md5[33] = {};
  getMd5Str(id.c_str(), md5, sizeof md5);
  return md5;
}

int MatchName(const std::vector<Entry>& entries, const std::string& storedAnsi) {
  if (storedAnsi.empty()) return -1;
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const Entry& e : entries) names.push_back(Utf8ToAnsi(e.name));
  // Exact names are tried over the whole list before partial ones. With "Cam" and "Cam HD" listed
  // and "Cam HD" stored, this pass returns 1, while a partial search alone would stop at "Cam" and
  // return 0.
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == storedAnsi) return static_cast<int>(i);
  // Then the first listed name that occurs within the stored one (the stored name may carry more,
  // such as a driver's suffix); an empty listed name matches nothing.
  for (size_t i = 0; i < names.size(); ++i)
    if (!names[i].empty() && storedAnsi.find(names[i]) != std::string::npos)
      return static_cast<int>(i);
  return -1;
}

std::wstring DeviceIniPath() { return AnsiToWide(GetUserDataDir() + "device.ini"); }

// Names are turned into ANSI, the form MatchName expects. A missing check result reads as 1 and a
// missing capture type as 0.
Stored ReadStored() {
  ini file(DeviceIniPath());
  Stored s;
  s.cameraName = WideToAnsi(file.ReadString(L"camera", L"name", L""));
  s.cameraId = WideToAnsi(file.ReadString(L"camera", L"id", L""));
  s.speakerName = WideToAnsi(file.ReadString(L"speaker", L"name", L""));
  s.micName = WideToAnsi(file.ReadString(L"mic", L"name", L""));
  s.captureType = file.ReadInt(L"capture", L"type", 0);
  s.result = file.ReadInt(L"Result", L"result", 1);
  s.cpu = file.ReadInt(L"Result", L"cpu", 1);
  s.memory = file.ReadInt(L"Result", L"memory", 1);
  s.netWork = file.ReadInt(L"Result", L"netWork", 1);
  s.camera = file.ReadInt(L"Result", L"camera", 1);
  s.speaker = file.ReadInt(L"Result", L"speaker", 1);
  s.mic = file.ReadInt(L"Result", L"mic", 1);
  return s;
}

void GetDeviceLists(DeviceListCollector& out) {
  Stored stored = ReadStored();
  Collect(Kind::Camera, stored.cameraName, &DeviceListCollector::AddVideo,
          &DeviceListCollector::SetCurrentVideo, out);
  Collect(Kind::Recording, stored.micName, &DeviceListCollector::AddVoice,
          &DeviceListCollector::SetCurrentVoice, out);
  Collect(Kind::Playout, stored.speakerName, &DeviceListCollector::AddSpeaker,
          &DeviceListCollector::SetCurrentSpeaker, out);
}

// Flags are only ever raised, so the caller must clear them beforehand to learn of a missing
// device. A kind with no stored name leaves its flag alone, even when devices are listed.
void CheckDevicesPresent(bool& camera, bool& mic, bool& speaker) {
  Stored stored = ReadStored();
  if (MatchName(List(Kind::Camera), stored.cameraName) >= 0) camera = true;
  if (MatchName(List(Kind::Recording), stored.micName) >= 0) mic = true;
  if (MatchName(List(Kind::Playout), stored.speakerName) >= 0) speaker = true;
}

void SaveDeviceNames(const std::string& deviceNamesJson) {
  // A name the text does not give stays as stored.
  DeviceNames names;
  names.Parse(deviceNamesJson);
  ini file(DeviceIniPath());
  if (!names.camera.empty()) file.WriteString(L"camera", L"name", AnsiToWide(names.camera));
  // Written even when no camera name was given, unlike the names around it.
  file.WriteString(L"camera", L"id", L"");
  if (!names.speaker.empty()) file.WriteString(L"speaker", L"name", AnsiToWide(names.speaker));
  if (!names.mic.empty()) file.WriteString(L"mic", L"name", AnsiToWide(names.mic));
}

void UpdateDevices(const char* logName, const std::string& deviceChoiceJson,
                   MainWindowHandle mainWindow) {
  LogCommon("<%s> %s", logName, deviceChoiceJson.c_str());
  DeviceChoice choice(deviceChoiceJson);
  // All three lists are taken before anything is selected, so the indexes found below stay valid
  // for the entries used later.
  std::vector<Entry> mics = List(Kind::Recording);
  std::vector<Entry> cameras = List(Kind::Camera);
  std::vector<Entry> speakers = List(Kind::Playout);
  int mic = FindShownId(mics, choice.voiceid);
  int camera = FindShownId(cameras, choice.videoid);
  int speaker = FindShownId(speakers, choice.speakerid);

  // Only matched kinds get a name here. WriteDeviceIni skips empty texts, so an unmatched kind
  // keeps its stored name, and the stored camera id is left as it is.
  DeviceSelection selection;
  if (camera >= 0) {
    const Entry& e = cameras[static_cast<size_t>(camera)];
    Select(Kind::Camera, e.id);
    selection.cameraName = StoredName(e.name);
  }
  if (mic >= 0) {
    const Entry& e = mics[static_cast<size_t>(mic)];
    Select(Kind::Recording, e.id);
    selection.micName = StoredName(e.name);
  }
  if (speaker >= 0) {
    const Entry& e = speakers[static_cast<size_t>(speaker)];
    Select(Kind::Playout, e.id);
    selection.speakerName = StoredName(e.name);
  }
  WriteDeviceIni(selection);
  if (mic >= 0 && camera >= 0 && speaker >= 0)
    LogCommon("modify record = %s && speaker = %s && cam = %s\n",
              mics[static_cast<size_t>(mic)].name.c_str(),
              speakers[static_cast<size_t>(speaker)].name.c_str(),
              cameras[static_cast<size_t>(camera)].name.c_str());
  char text[200] = {};
  snprintf(text, sizeof text, "%s", "{\"MsgType\": \"UpdateDevice\"}");
  // Sent whether or not any of the ids matched a device.
  SendJsonMessage(mainWindow, text);
}

int JoinCurrentChannel(const std::string& roomId, uint32_t uid, int role, int duration) {
  AudioChannelHolder& holder = AudioChannelHolder::Instance();
  // The shared pointer keeps the channel alive until JoinChannel returns, even if the holder drops
  // it meanwhile.
  std::shared_ptr<AudioChannel> channel = holder.Current();
  if (!channel) return 0;
  AgoraDeviceLayer* agora = Sources().agora.load();
  // The capture type is passed on only when the current channel is Agora, its layer is installed
  // and a frame observer exists; otherwise the join goes ahead without it.
  if (holder.CurrentType() == kChannelAgora && agora && agora->HasFrameObserver()) {
    int32_t type = agora->CaptureType();
    LogCommon("<%s> : nType:%d", "SetVideoCaptureType", type);
    // Only 0 to 3 are passed on; a 4 or a -1 becomes 0. The log line above shows the value before
    // this.
    if (type < 0 || type > 3) type = 0;
    agora->SetVideoCaptureTypeParameter(type);
  }
  return channel->JoinChannel(roomId, uid, role, duration);
}

void ShowCaptureTestWindow(uint32_t uid, const std::string& videoRectJson) {
  // The lambda captures the arguments by reference, so it must run before this function returns.
  // The window is created and placed first because the camera test needs its handle.
  AudioChannelHolder::Instance().WithCurrentLocked([&](AudioChannel& channel) {
    VideoRect rect;
    rect.Parse(videoRectJson);
    std::shared_ptr<VideoWnd> window = VideoWndManager::GetInstance().AddVideoWnd(uid);
    window->Place(rect.x, rect.y, rect.w, rect.h, VideoWndManager::GetInstance().ClassroomWindow());
    channel.StartCaptureVantor(window->Handle());
  });
}

}  // namespace devices

// An empty text means "leave the stored value", so this function cannot clear an entry;
// SaveDeviceNames clears the camera id with a write of its own.
void WriteDeviceIni(DeviceSelection selection) {
  ini file(devices::DeviceIniPath());
  if (!selection.cameraName.empty()) file.WriteString(L"camera", L"name", selection.cameraName);
  if (!selection.cameraId.empty()) file.WriteString(L"camera", L"id", selection.cameraId);
  if (!selection.speakerName.empty()) file.WriteString(L"speaker", L"name", selection.speakerName);
  if (!selection.micName.empty()) file.WriteString(L"mic", L"name", selection.micName);
}
