// Event reports: the report record, its paras and the calls that build and queue a report.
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

// ---------------------------------------------------------------- paras

std::string UidPara(uint32_t uid) {
  Json::Value p(Json::objectValue);
  p["uid"] = uid;
  return CompactJson(p);
}

std::string ErrorPara(const std::string& text) {
  Json::Value p(Json::objectValue);
  p["error"] = text;
  return CompactJson(p);
}

std::string VersionPara(const std::string& appVer, const std::string& sdkVer) {
  Json::Value p(Json::objectValue);
  p["appVer"] = appVer;
  p["platform"] = getOsName();
  p["sdkVer"] = sdkVer;
  return CompactJson(p);
}

std::string ReportText(const ReportFields& f) {
  Json::Value r(Json::objectValue);
  r["appVer"] = f.appVer;
  r["eventName"] = f.eventName;
  r["lessonID"] = f.lessonID;
  r["para"] = f.para;
  r["platform"] = "windows";
  r["roleType"] = f.roleType;
  r["sdkInstanceSign"] = f.sdkInstanceSign;
  r["sdkVer"] = f.sdkVer;
  r["timestamp"] = f.timestamp;
  r["uid"] = f.uid;
  return CompactJson(r);
}

// ---------------------------------------------------------------- reports

void CQvRtcEngineInternal::reportEvent(uint32_t uid, const std::string& lessonID,
                                       const char* eventName, const std::string& para) {
  ReportFields f;
  f.eventName = eventName;
  f.lessonID = lessonID;
  f.para = para;
  f.uid = uid;
  f.timestamp = getLocalTimeText();
  {
    std::lock_guard<std::mutex> g(roomMutex_);
    f.roleType = RoleName(roleType_);
  }
  {
    std::lock_guard<std::mutex> g(reportIdMutex_);
    f.appVer = appVer_;
    f.sdkVer = sdkVer_;
    f.sdkInstanceSign = sdkInstanceSign_;
  }
  if (EventReports::Recording()) reports_.Queue({f.eventName, f.lessonID, f.uid, f.para});
  m_connectingRate.push(ReportText(f));
}

void CQvRtcEngineInternal::reportErrorV(const std::string& lessonID, uint32_t uid,
                                        const char* format, va_list args) {
  std::string text = FormatCut(kReportErrorBuffer, format, args);
  QVLOG_ERROR("%s", text.c_str());
  reportEvent(uid, lessonID, "errorInfo", ErrorPara(text));
}

void CQvRtcEngineInternal::reportError(const std::string& lessonID, uint32_t uid,
                                       const char* format, ...) {
  va_list args;
  va_start(args, format);
  reportErrorV(lessonID, uid, format, args);
  va_end(args);
}

void CQvRtcEngineInternal::versionReport(uint32_t uid, const std::string& lessonID) {
  std::string appVer, sdkVer;
  {
    std::lock_guard<std::mutex> g(reportIdMutex_);
    appVer = appVer_;
    sdkVer = sdkVer_;
  }
  reportEvent(uid, lessonID, "sdkVer", VersionPara(appVer, sdkVer));
}

void CQvRtcEngineInternal::deviceReport(uint32_t uid, const std::string& lessonID) {
  reportEvent(uid, lessonID, "deviceInfo", DeviceReportPara());
}

void CQvRtcEngineInternal::report(const char* eventName, const std::string& para) {
  reportEvent(RtcRoomInfo.uid(), roomName(), eventName, para);
}

void CQvRtcEngineInternal::reportUid(const char* eventName, uint32_t uid) {
  report(eventName, UidPara(uid));
}

void CQvRtcEngineInternal::errorReport(const char* format, ...) {
  va_list args;
  va_start(args, format);
  reportErrorV(roomName(), RtcRoomInfo.uid(), format, args);
  va_end(args);
}

}  // namespace qvrtc
