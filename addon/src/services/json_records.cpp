/*
 * Turns JSON texts into plain records, and renders collected device lists back to JSON. A Parse
 * method reads the text into a local tree once, then passes each member to a typed reader that
 * changes the field only when the member is there and fits. A missing or ill-typed member
 * therefore leaves its neighbours alone, and a second text parsed into the same record is laid
 * over the first. DeviceNames and BridgeMessage depart from this where their code says so.
 * DeviceListCollector is filled through its Add and SetCurrent calls and can then be rendered in
 * two key layouts.
 */
#include "json_records.h"

#include <cmath>
#include <limits>
#include <strings.h>

#include "platform/json.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace json_records {
// Valid JSON that is not an object, such as [1], is refused too: the readers call find, which
// jsoncpp allows only on an object or null.
bool ParseObject(const std::string& text, Json::Value& root) {
  return platform::ParseJson(text, root) && root.isObject();
}

// Numbers are not turned into text: {"mobile": 5} leaves the field as it was, while an explicit ""
// overwrites it.
void ReadText(const Json::Value& root, const char* name, std::string& field) {
  const Json::Value* v = root.find(name, name + std::strlen(name));
  if (v && v->isString()) field = v->asString();
}

namespace {
// A number whose value is whole and within [lo, hi].
template <typename T>
bool WholeIn(const Json::Value& v, T* out) {
  // jsoncpp counts a whole real such as 3.0 as an Int64, so it is accepted here.
  if (v.isInt64() || v.isUInt64()) {
    if (v.isInt64()) {
      long long n = v.asInt64();
      // The upper bound is compared unsigned, which needs the n > 0 guard: a negative n would turn
      // into a huge number and be refused for int32_t. For uint32_t, -1 already fails the lower
      // bound.
      if (n < static_cast<long long>(std::numeric_limits<T>::min()) ||
          (n > 0 && static_cast<unsigned long long>(n) > std::numeric_limits<T>::max()))
        return false;
      *out = static_cast<T>(n);
      return true;
    }
    // Only values above the Int64 maximum get here, and the 32-bit types used below refuse them.
    unsigned long long n = v.asUInt64();
    if (n > static_cast<unsigned long long>(std::numeric_limits<T>::max())) return false;
    *out = static_cast<T>(n);
    return true;
  }
  if (v.isDouble()) {
    double d = v.asDouble();
    // 1.5 fails the floor test; 1e300 is whole and falls to the range test, which must precede the
    // cast because casting an out-of-range double is undefined.
    if (!std::isfinite(d) || std::floor(d) != d) return false;
    if (d < static_cast<double>(std::numeric_limits<T>::min()) ||
        d > static_cast<double>(std::numeric_limits<T>::max()))
      return false;
    *out = static_cast<T>(d);
    return true;
  }
  return false;
}
}  // namespace

// WholeIn writes n only when it returns true, so the uninitialised n is never copied. 2147483648
// leaves the field untouched instead of wrapping.
void ReadInt(const Json::Value& root, const char* name, int32_t& field) {
  const Json::Value* v = root.find(name, name + std::strlen(name));
  int32_t n;
  if (v && WholeIn(*v, &n)) field = n;
}

// Accepts 0 to 4294967295; -1 keeps the old value.
void ReadUInt(const Json::Value& root, const char* name, uint32_t& field) {
  const Json::Value* v = root.find(name, name + std::strlen(name));
  uint32_t n;
  if (v && WholeIn(*v, &n)) field = n;
}
}  // namespace json_records

using namespace json_records;

// The setting is read at construction, so Parse keeps it unless the text carries a "hosturl"
// string, even an empty one.
ModuleInfo::ModuleInfo() : hosturl(platform::Setting("productionHostUrl")) {}

void ModuleInfo::Parse(const std::string& text) {
  Json::Value root;
  if (!ParseObject(text, root)) return;
  ReadText(root, "mobile", mobile);
  ReadText(root, "password", password);
  ReadText(root, "hosturl", hosturl);
  ReadText(root, "userName", userName);
  ReadText(root, "deviceId", deviceId);
  ReadUInt(root, "userId", userId);
}

void LessonInfo::Parse(const std::string& text) {
  Json::Value root;
  if (!ParseObject(text, root)) return;
  ReadInt(root, "roleType", roleType);
  ReadInt(root, "classType", classType);
  ReadInt(root, "channelType", channelType);
  // Keys are case-sensitive: this record reads "passWord", ModuleInfo reads "password".
  ReadText(root, "passWord", passWord);
  ReadText(root, "roomId", roomId);
  ReadUInt(root, "userId", userId);
  ReadUInt(root, "teacherID", teacherID);
  ReadUInt(root, "studentID", studentID);
  ReadUInt(root, "duration", duration);
  ReadInt(root, "isFace", isFace);
  ReadText(root, "tencentSign", tencentSign);
  ReadText(root, "mobile", mobile);
  ReadText(root, "lessonId", lessonId);
}

void MuteInfo::Parse(const std::string& text) {
  Json::Value root;
  if (!ParseObject(text, root)) return;
  ReadInt(root, "mute", mute);
  ReadUInt(root, "uid", uid);
}

// Only type and range are checked, so w and h can come out zero or negative.
void VideoRect::Parse(const std::string& text) {
  Json::Value root;
  if (!ParseObject(text, root)) return;
  ReadInt(root, "x", x);
  ReadInt(root, "y", y);
  ReadInt(root, "w", w);
  ReadInt(root, "h", h);
}

void UserInfo::Parse(const std::string& text) {
  Json::Value root;
  if (!ParseObject(text, root)) return;
  ReadText(root, "id", id);
  ReadText(root, "mobile", mobile);
  ReadText(root, "role", role);
}

void DeviceChoice::Parse(const std::string& text) {
  Json::Value root;
  if (!ParseObject(text, root)) return;
  ReadText(root, "mobile", mobile);
  ReadText(root, "voiceid", voiceid);
  ReadText(root, "videoid", videoid);
  ReadText(root, "speakerid", speakerid);
}

namespace {
// The whole name must match: "DEFAULT" gives "", but "Default Mic" is kept and converted.
std::string StoredDeviceName(const std::string& utf8) {
  if (utf8.empty() || strcasecmp(utf8.c_str(), "default") == 0 ||
      strcasecmp(utf8.c_str(), "communications") == 0)
    return "";
  return Utf8ToAnsi(utf8.c_str());
}
}  // namespace

void DeviceNames::Parse(const std::string& text) {
  Json::Value root;
  if (!ParseObject(text, root)) return;
  std::string c, m, s;
  ReadText(root, "camera name", c);
  ReadText(root, "mic name", m);
  ReadText(root, "speaker name", s);
  // Assigned without a condition: when the text is an object but lacks "mic name", mic is cleared.
  // A text that is no object leaves all three names alone.
  camera = StoredDeviceName(c);
  mic = StoredDeviceName(m);
  speaker = StoredDeviceName(s);
}

void BridgeMessage::Parse(const std::string& text) {
  Json::Value root;
  if (!ParseObject(text, root)) {
    code = -1;
    return;
  }
  // Set before the member is read, so an object without a usable "code" counts as 0, and -1 marks
  // an unreadable text unless the message itself sends -1.
  code = 0;
  ReadText(root, "MsgType", MsgType);
  ReadText(root, "FilePath", FilePath);
  ReadText(root, "errMsg", errMsg);
  ReadInt(root, "code", code);
  const Json::Value* data = root.find("Data", "Data" + 4);
  // Items that are not strings are dropped, so ["a", 1, "b"] adds a and b and later positions
  // shift. They are appended to what Data already holds.
  if (data && data->isArray()) {
    for (const auto& item : *data)
      if (item.isString()) Data.push_back(item.asString());
  }
}

// A null pointer becomes "", since building a std::string from null is undefined. Call order and
// duplicates are kept.
void DeviceListCollector::AddVideo(const char* name, const char* id) {
  videos.emplace_back(name ? name : "", id ? id : "");
}
void DeviceListCollector::AddVoice(const char* name, const char* id) {
  voices.emplace_back(name ? name : "", id ? id : "");
}
void DeviceListCollector::AddSpeaker(const char* name, const char* id) {
  speakers.emplace_back(name ? name : "", id ? id : "");
}
// Replaces the earlier choice and does not check that the device is in videos.
void DeviceListCollector::SetCurrentVideo(const char* name, const char* id) {
  currentVideo = {name ? name : "", id ? id : ""};
}
void DeviceListCollector::SetCurrentVoice(const char* name, const char* id) {
  currentVoice = {name ? name : "", id ? id : ""};
}
void DeviceListCollector::SetCurrentSpeaker(const char* name, const char* id) {
  currentSpeaker = {name ? name : "", id ? id : ""};
}

namespace {
Json::Value List(const std::vector<DeviceListCollector::Pair>& items, const char* nameKey,
                 const char* idKey, const char* type) {
  // Typed as an array from the start, so an empty list renders as [] and not as null.
  Json::Value arr(Json::arrayValue);
  for (const auto& [name, id] : items) {
    Json::Value e(Json::objectValue);
    e[nameKey] = name;
    e[idKey] = id;
    if (type) e["type"] = type;
    arr.append(e);
  }
  return arr;
}

// The two layouts differ only inside the list entries: {"name","id"} against
// {"deviceName","deviceId","type"}, with type as a string. The top-level keys are the same in
// both.
Json::Value Collect(const DeviceListCollector& c, bool v2) {
  const char* nameKey = v2 ? "deviceName" : "name";
  const char* idKey = v2 ? "deviceId" : "id";
  Json::Value root(Json::objectValue);
  root["currentVideoId"] = c.currentVideo.second;
  root["currentVideoName"] = c.currentVideo.first;
  root["videos"] = List(c.videos, nameKey, idKey, v2 ? "3" : nullptr);
  root["currentVoiceId"] = c.currentVoice.second;
  root["currentVoiceName"] = c.currentVoice.first;
  root["voices"] = List(c.voices, nameKey, idKey, v2 ? "0" : nullptr);
  root["currentSpeakerId"] = c.currentSpeaker.second;
  root["currentSpeakerName"] = c.currentSpeaker.first;
  root["speakers"] = List(c.speakers, nameKey, idKey, v2 ? "1" : nullptr);
  return root;
}
}  // namespace

Json::Value DeviceListCollector::ToJson() const { return Collect(*this, false); }
Json::Value DeviceListCollector::ToJsonV2() const { return Collect(*this, true); }
