// Event reports: the report record, its paras and the calls that build and queue a report.
#include <json/json.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine_reports.h"
#include "engine_room.h"
#include "log_mgr.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "sys_helpers.h"

namespace qvrtc {

// Builds the engine's event reports as single-line JSON texts and queues them. The report and
// error calls fill in room name, uid and role from the bound room objects and end in Event, which
// copies the version texts and the sign under idMutex_, writes the line and pushes it to the
// queue. An event's own values travel in para, itself a JSON text that is quoted again as a string
// inside the report. Because Event takes idMutex_, which is not recursive, no caller may hold it.
std::string CompactJson(const Json::Value& v) { return platform::ToCompactJson(v); }

namespace {
// Up to five devices of one kind as [{"id","name"}], and the current one's id.
Json::Value DeviceList(const std::function<int(TWebrtc_DeviceInfo*, int)>& fill,
                       std::string* currentId,
                       const std::function<bool(TWebrtc_DeviceInfo*)>& current) {
  Json::Value list(Json::arrayValue);
  std::vector<TWebrtc_DeviceInfo> entries(5);
  int n = fill(entries.data(), 5);
  // Both bounds are needed: a count above 5 must not read past the entries, and a count of 0 or
  // less gives an empty list.
  for (int i = 0; i < n && i < 5; ++i) {
    Json::Value d(Json::objectValue);
    // strnlen keeps an id or name that fills its whole field from being read past the end.
    d["id"] = std::string(entries[i].id, strnlen(entries[i].id, sizeof entries[i].id));
    d["name"] = std::string(entries[i].name, strnlen(entries[i].name, sizeof entries[i].name));
    list.append(d);
  }
  TWebrtc_DeviceInfo cur{};
  // When there is no current device the caller's text is left untouched, which in DeviceReportPara
  // means empty.
  if (current(&cur)) *currentId = std::string(cur.id, strnlen(cur.id, sizeof cur.id));
  return list;
}

}  // namespace

// Lists cameras, microphones and speakers with the current one of each. If the audio or video
// interface is null, its device list is left out, but the group and its current id are still
// written, the id as an empty text.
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

namespace {
// A text as the compact writer quotes it: UTF-8 and other bytes from 0x20 up kept as they are,
// the quote, the backslash and the control characters escaped.
void AppendJsonString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < text.size(); ++i) {
    // Needed for UTF-8: as a signed char a byte from 0x80 up would be negative, fall below 0x20
    // and be escaped by mistake.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the run before the special byte. For a"b the quote is at i = 1: "a" is copied, plain
    // becomes 2, the escaped quote follows, and the append after the loop adds "b".
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

// The name is copied as it is, with its brace or comma, quotes and colon, so it must be a fixed,
// ready-made piece; only the text is escaped.
void AppendMember(std::string& out, const char* name, std::string_view text) {
  out += name;
  AppendJsonString(out, text);
}

// The report's timestamp as getLocalTimeText gives it, "YYYY-MM-DD hh:mm:ss.mmm", without a
// heap text; the calendar fields are worked out once a second per thread.
size_t ReportTimestamp(char* out) {
  thread_local platform::LocalStampCache cache;
  return platform::WriteStampText(cache.Now(), out);
}
}  // namespace

// Members are written in alphabetical order, the order in which the JSON library sorts its keys; a
// new member must go in its sorted place here and into ReportText as well. The views in f must not
// point into out, which is cleared first but keeps its storage for reuse.
void WriteReportText(const ReportView& f, std::string& out) {
  out.clear();
  AppendMember(out, "{\"appVer\":", f.appVer);
  AppendMember(out, ",\"eventName\":", f.eventName);
  AppendMember(out, ",\"lessonID\":", f.lessonID);
  AppendMember(out, ",\"para\":", f.para);
  out += ",\"platform\":\"windows\"";
  AppendMember(out, ",\"roleType\":", f.roleType);
  AppendMember(out, ",\"sdkInstanceSign\":", f.sdkInstanceSign);
  AppendMember(out, ",\"sdkVer\":", f.sdkVer);
  AppendMember(out, ",\"timestamp\":", f.timestamp);
  // The largest uid, 4294967295, takes 10 digits and a terminator, so 16 bytes are enough. The uid
  // is written as a number, without quotes.
  char uid[16];
  const int n = std::snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(f.uid));
  out += ",\"uid\":";
  out.append(uid, static_cast<size_t>(n));
  out += "}\n";
}

// The reference form through the JSON library; reports themselves are written by
// WriteReportText, which gives the same bytes.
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

namespace {
// No destructor: still readable while the thread's other objects are destroyed.
thread_local bool t_reportStorageGone = false;
// One per thread, reused from report to report. Its destructor raises the flag that makes Event
// fall back to local strings, so a report made late in thread exit does not touch destroyed texts.
struct ReportStorage {
  std::string texts[4];  // the report, its appVer, sdkVer and sign
  ~ReportStorage() { t_reportStorageGone = true; }
};
}  // namespace

// The sign is not set here; it gets its value in NewRun.
EngineReporter::EngineReporter() : appVer_(getHostExeVersion()), sdkVer_(getDllVersion()) {}

// Starts a new run with a fresh sign. The version of the host's executable comes first, and the
// one given through SetHostVersion is used only if that is empty.
void EngineReporter::NewRun() {
  std::lock_guard<std::mutex> g(idMutex_);
  sdkInstanceSign_ = makeGuidText();
  appVer_ = getHostExeVersion();
  if (appVer_.empty()) appVer_ = hostVersion_;
  sdkVer_ = getDllVersion();
}

// Keeps the version for later runs in every case, but returns true only if the current appVer_
// changed. With no executable version and an empty appVer_, "2.1" gives true and the same call
// again gives false.
bool EngineReporter::SetHostVersion(const std::string& version) {
  std::lock_guard<std::mutex> g(idMutex_);
  hostVersion_ = version;
  if (!getHostExeVersion().empty() || appVer_ == version) return false;
  appVer_ = version;
  return true;
}

// Returns a copy made under the lock, because NewRun and SetHostVersion may replace the text at
// the same time.
std::string EngineReporter::appVer() const {
  std::lock_guard<std::mutex> g(idMutex_);
  return appVer_;
}

std::string EngineReporter::sdkVer() const {
  std::lock_guard<std::mutex> g(idMutex_);
  return sdkVer_;
}

std::string EngineReporter::sign() const {
  std::lock_guard<std::mutex> g(idMutex_);
  return sdkInstanceSign_;
}

// All reports end here. The calling thread formats the whole line itself before it is queued.
void EngineReporter::Event(uint32_t uid, const std::string& lessonID, const char* role,
                           const char* eventName, const std::string& para) {
  // Written into storage this thread keeps across reports, and copied into the queue's own
  // kept storage: a steady flow of reports allocates nothing. A report made after the thread's
  // own objects are gone (from a static's destructor at exit) uses storage of its own.
  std::string own[4];
  std::string* kept = own;
  if (!t_reportStorageGone) {
    thread_local ReportStorage storage;
    kept = storage.texts;
  }
  std::string &text = kept[0], &appVer = kept[1], &sdkVer = kept[2], &sign = kept[3];
  char timestamp[platform::kMaxStampText];
  const size_t timestampLen = ReportTimestamp(timestamp);
  {
    // The lock covers just the three copies; formatting and queueing work on the copies and do not
    // hold up other reporting threads.
    std::lock_guard<std::mutex> g(idMutex_);
    appVer.assign(appVer_);
    sdkVer.assign(sdkVer_);
    sign.assign(sdkInstanceSign_);
  }
  // While recording is on, the event is also kept in its parts, apart from the written line.
  if (EventReports::Recording()) recorded_.Queue({eventName, lessonID, uid, para});
  WriteReportText({appVer, eventName, lessonID, para, role, sign, sdkVer,
                   std::string_view(timestamp, timestampLen), uid},
                  text);
  queue_.push(text);
}

// Stores the pointers without taking ownership, so both objects must outlive their use here or be
// replaced by another Bind. With null, reports carry an empty room name, uid 0 and the role of
// RoleName(0).
void EngineReporter::Bind(const RoomValues* room, const RoomInfoHolder* local) {
  room_ = room;
  local_ = local;
}

std::string EngineReporter::roomName() const { return room_ ? room_->roomName() : std::string(); }

uint32_t EngineReporter::localUid() const { return local_ ? local_->uid() : 0; }

void EngineReporter::reportEvent(uint32_t uid, const std::string& lessonID, const char* eventName,
                                 const std::string& para) {
  Event(uid, lessonID, room_ ? room_->roleName() : RoleName(0), eventName, para);
}

// Formats once and uses the same text for the log and for the "errorInfo" report. args is used up
// by this, so the caller may only end it.
void EngineReporter::reportErrorV(const std::string& lessonID, uint32_t uid, const char* format,
                                  va_list args) {
  std::string text = FormatCut(kReportErrorBuffer, format, args);
  QVLOG_ERROR("%s", text.c_str());
  reportEvent(uid, lessonID, "errorInfo", ErrorPara(text));
}

void EngineReporter::reportError(const std::string& lessonID, uint32_t uid, const char* format,
                                 ...) {
  va_list args;
  va_start(args, format);
  reportErrorV(lessonID, uid, format, args);
  va_end(args);
}

void EngineReporter::versionReport(uint32_t uid, const std::string& lessonID) {
  reportEvent(uid, lessonID, "sdkVer", VersionPara(appVer(), sdkVer()));
}

void EngineReporter::deviceReport(uint32_t uid, const std::string& lessonID) {
  reportEvent(uid, lessonID, "deviceInfo", DeviceReportPara());
}

void EngineReporter::report(const char* eventName, const std::string& para) {
  reportEvent(localUid(), roomName(), eventName, para);
}

// The uid given here goes into para, while the report's own uid field stays the local user's: it
// names the remote user the event is about.
void EngineReporter::reportUid(const char* eventName, uint32_t uid) {
  report(eventName, UidPara(uid));
}

void EngineReporter::errorReportV(const char* format, va_list args) {
  reportErrorV(roomName(), localUid(), format, args);
}

void EngineReporter::errorReport(const char* format, ...) {
  va_list args;
  va_start(args, format);
  errorReportV(format, args);
  va_end(args);
}

}  // namespace qvrtc
