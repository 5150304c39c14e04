// Event reports: the report helpers and the device and version paras.
#include <json/json.h>

#include <cstdarg>
#include <cstring>

#include "engine_internal.h"
#include "log_mgr.h"
#include "platform/json.h"
#include "sys_helpers.h"

namespace qvrtc {

std::string CompactJson(const Json::Value& v) { return platform::ToCompactJson(v); }

namespace {
// Up to five devices of one kind as [{"id","name"}], and the current one's id.
Json::Value DeviceList(const std::function<int(TWebrtc_DeviceInfo*, int)>& fill,
                       std::string* currentId,
                       const std::function<bool(TWebrtc_DeviceInfo*)>& current) {
  Json::Value list(Json::arrayValue);
  std::vector<TWebrtc_DeviceInfo> entries(5);
  int n = fill(entries.data(), 5);
  for (int i = 0; i < n && i < 5; ++i) {
    Json::Value d(Json::objectValue);
    d["id"] = std::string(entries[i].id, strnlen(entries[i].id, sizeof entries[i].id));
    d["name"] = std::string(entries[i].name, strnlen(entries[i].name, sizeof entries[i].name));
    list.append(d);
  }
  TWebrtc_DeviceInfo cur{};
  if (current(&cur)) *currentId = std::string(cur.id, strnlen(cur.id, sizeof cur.id));
  return list;
}

}  // namespace

std::string DeviceReportPara() {
  IWebrtcAudioDevice* audio = GetWebrtcAudio();
  IWebrtcVideoDevice* video = GetWebrtcVideo();
  Json::Value devices(Json::objectValue);
  std::string camId, micId, spkId;
  IWebrtcAudioDevice* a = audio;
  IWebrtcVideoDevice* v = video;
  Json::Value cams(Json::objectValue), mics(Json::objectValue), spks(Json::objectValue);
  if (video) {
    cams["camera_devices"] =
        DeviceList([v](TWebrtc_DeviceInfo* e, int n) { return v->Cameras(e, n); }, &camId,
                   [v](TWebrtc_DeviceInfo* e) { return v->CurrentCamera(e); });
  }
  if (audio) {
    mics["microphone_devices"] =
        DeviceList([a](TWebrtc_DeviceInfo* e, int n) { return a->RecordingDevices(e, n); }, &micId,
                   [a](TWebrtc_DeviceInfo* e) { return a->CurrentRecordingDevice(e); });
    spks["speaker_devices"] =
        DeviceList([a](TWebrtc_DeviceInfo* e, int n) { return a->PlayoutDevices(e, n); }, &spkId,
                   [a](TWebrtc_DeviceInfo* e) { return a->CurrentPlayoutDevice(e); });
  }
  cams["cur_camera_id"] = camId;
  mics["cur_microphone_id"] = micId;
  spks["cur_speaker_id"] = spkId;
  devices["cameras"] = cams;
  devices["microphones"] = mics;
  devices["speakers"] = spks;
  Json::Value para(Json::objectValue);
  para["devices"] = devices;
  return CompactJson(para);
}

// ---------------------------------------------------------------- reports and states

void CQvRtcEngineInternal::report(const char* eventName, const std::string& para) {
  reports_.Queue({eventName, roomName(), RtcRoomInfo.uid(), para});
}

void CQvRtcEngineInternal::reportUid(const char* eventName, uint32_t uid) {
  Json::Value p(Json::objectValue);
  p["uid"] = uid;
  report(eventName, CompactJson(p));
}

void CQvRtcEngineInternal::errorReport(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatCut(LogMgr::kLineBuffer, format, args);
  va_end(args);
  QVLOG_ERROR("%s", text.c_str());
  Json::Value p(Json::objectValue);
  p["error"] = text;
  report("errorInfo", CompactJson(p));
}

}  // namespace qvrtc
