/*
 * Turns JSON text into plain fields through one shared pattern: set the defaults, parse, check
 * that the root is an object, then overwrite just the members that are present with the expected
 * type. A missing or mistyped member therefore looks the same to the caller as its default. The
 * helpers hold no state between calls.
 */
#include "services/link_messages.h"

#include <json/json.h>

#include <cstring>
#include <memory>

#include "common/common.h"
#include "platform/json.h"

const char* const kNetworkErrorText = "网络异常，请检查网络或稍后重试";

namespace {
// jsoncpp's reader without comments; never throws.
bool Parse(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // jsoncpp reports nesting beyond its stack limit by throwing, not by returning false.
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

// The root must be an object, which callers check first, because jsoncpp's find rejects other
// kinds of value. A number is not converted: `"code": 1` leaves the field unchanged.
void ReadString(const Json::Value& root, const char* key, std::string& field) {
  const Json::Value* v = root.find(key, key + std::strlen(key));
  if (v && v->isString()) field = v->asString();
}

// The JSON library's styled text: indented, one member a line, final line feed.
void ReadObjectText(const Json::Value& root, const char* key, std::string& field) {
  const Json::Value* v = root.find(key, key + std::strlen(key));
  if (!v || !v->isObject()) return;
  field = platform::ToStyledJson(*v);
}
}  // namespace

// The three addresses start from the settings, so a message that omits one falls back to the
// configured service.
_ClientCommand::_ClientCommand(const char* text)
    : MsgType_("Null"),
      HostUrl_(GetServiceSettings().chatBaseUrl),
      mSlideAddr_(GetServiceSettings().slideBaseUrl),
      mFsAddr_(GetServiceSettings().fileBaseUrl) {
  Json::Value root;
  if (!text || !Parse(text, root)) return;
  // Set before the object check: a text such as `[1]` gives code 0 with the other fields at their
  // defaults.
  code_ = 0;
  if (!root.isObject()) return;
  ReadString(root, "MsgType", MsgType_);
  ReadString(root, "HostUrl", HostUrl_);
  ReadObjectText(root, "lessonInfo", lessonInfo_);
  ReadObjectText(root, "userInfo", userInfo_);
  ReadString(root, "userName", userName_);
  ReadString(root, "userPsw", userPsw_);
  ReadString(root, "lessonId", lessonId_);
  ReadString(root, "mSlideAddr", mSlideAddr_);
  ReadString(root, "mFsAddr", mFsAddr_);
  ReadString(root, "clientVersion", clientVersion_);
  ReadString(root, "userId", userId_);
  const Json::Value* lock = root.find("isLockScreen", "isLockScreen" + 12);
  // Only a real boolean changes the default of true; the string "false" leaves it locked.
  if (lock && lock->isBool()) isLockScreen_ = lock->asBool();
}

void ParseUploadReply(const std::string& reply, std::string& code, std::string& data,
                      std::string& message) {
  // Cleared first, so strings reused by the caller carry nothing over from an earlier reply.
  code = "-1";
  data.clear();
  message.clear();
  Json::Value root;
  if (Parse(reply, root) && root.isObject()) {
    ReadString(root, "code", code);
    ReadString(root, "data", data);
    ReadString(root, "message", message);
  }
  // A service that itself answers "-1" also ends up here, and its own message is replaced.
  if (code != "-1") return;
  // The text is kept in UTF-8 here, so it needs no conversion.
  message = kNetworkErrorText;
}

ClientIpReply ParseClientIpReply(const std::string& reply) {
  ClientIpReply out;
  Json::Value root;
  if (!Parse(reply, root) || !root.isObject()) return out;
  // Read independently of the address: `{"code":"0"}` without data gives code "0" and an empty
  // clientIp.
  ReadString(root, "code", out.code);
  const Json::Value* data = root.find("data", "data" + 4);
  if (data && data->isObject()) ReadString(*data, "clientIp", out.clientIp);
  return out;
}
