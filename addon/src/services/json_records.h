#pragma once
// Records read from the JSON texts that JavaScript passes and that Vantor sends on the link.
// Each starts with its defaults; members are read only when the text parses to an object and the
// member has the right type (texts from strings, integers from numbers that fit).
#include <json/json.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ModuleInfo {
  std::string mobile;
  std::string password;  // access token of the dump upload; never logged
  std::string hosturl;   // default: the production chat address (setting)
  std::string userName;
  std::string deviceId = "123456";
  uint32_t userId = 0;
  ModuleInfo();
  void Parse(const std::string& text);
};

struct LessonInfo {
  int32_t roleType = 0;
  int32_t classType = 0;
  int32_t channelType = 0;
  std::string passWord;
  std::string roomId;
  uint32_t userId = 0;
  uint32_t teacherID = 0;
  uint32_t studentID = 0;
  uint32_t duration = 0;
  int32_t isFace = 0;
  std::string tencentSign;
  std::string mobile;
  std::string lessonId;
  void Parse(const std::string& text);
};

struct MuteInfo {
  int32_t mute = 1;
  uint32_t uid = 0;
  void Parse(const std::string& text);
};

struct VideoRect {
  int32_t x = 0, y = 0, w = 0, h = 0;
  void Parse(const std::string& text);
};

struct UserInfo {
  std::string id, mobile, role;
  void Parse(const std::string& text);
};

struct DeviceChoice {
  std::string mobile, voiceid, videoid, speakerid;
  DeviceChoice() = default;
  explicit DeviceChoice(const std::string& text) { Parse(text); }
  void Parse(const std::string& text);
};

// Names stored in ANSI; "default"/"communications" (any case) and "" become "".
struct DeviceNames {
  std::string camera, mic, speaker;
  void Parse(const std::string& text);
};

struct BridgeMessage {
  std::string MsgType;
  std::string FilePath;
  std::string errMsg;
  int32_t code = -1;
  std::vector<std::string> Data;
  void Parse(const std::string& text);
};

class DeviceListCollector {
 public:
  using Pair = std::pair<std::string, std::string>;  // name, id (UTF-8)
  void AddVideo(const char* name, const char* id);
  void AddVoice(const char* name, const char* id);
  void AddSpeaker(const char* name, const char* id);
  void SetCurrentVideo(const char* name, const char* id);
  void SetCurrentVoice(const char* name, const char* id);
  void SetCurrentSpeaker(const char* name, const char* id);
  Json::Value ToJson() const;
  Json::Value ToJsonV2() const;

  std::vector<Pair> videos, voices, speakers;
  Pair currentVideo, currentVoice, currentSpeaker;
};

namespace json_records {
// The member rules, shared with other readers of the same kind (core configuration).
bool ParseObject(const std::string& text, Json::Value& root);
void ReadText(const Json::Value& root, const char* name, std::string& field);
void ReadInt(const Json::Value& root, const char* name, int32_t& field);
void ReadUInt(const Json::Value& root, const char* name, uint32_t& field);
}  // namespace json_records
