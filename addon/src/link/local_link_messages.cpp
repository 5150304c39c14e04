/*
 * Builds the JSON texts sent to Vantor and sorts the texts received from it by MsgType. A received
 * text is parsed in OnLocalLinkMessage and goes to a sink or into the shared server list, which
 * GetServerListText reads back under the same lock.
 */
#include "link/local_link_messages.h"
#include "link/link_state.h"

#include <mutex>

#include "services/json_log.h"
#include "services/json_records.h"
#include "platform/json.h"
#include "platform/text.h"
#include "common/link_frame.h"
#include "common/secrets.h"

std::string MakeVantorMessage(const std::string& mobile, const std::string& userName) {
  Json::Value v(Json::objectValue);
  v["MsgType"] = "vantor";
  v["clientVersion"] = "2.2.3";
  v["userId"] = mobile;
  v["userName"] = userName;
  return platform::ToCompactJson(v);
}

std::string MakeUploadOssFileMessage(const std::string& lessonId, const std::string& mobile) {
  Json::Value v(Json::objectValue);
  v["MsgType"] = "UploadOssFile";
  v["lessonId"] = lessonId;
  v["userId"] = mobile;
  return platform::ToCompactJson(v);
}

// Text that does not parse, is not an object or has no string lessonId still gives a message, with
// lessonId empty.
std::string MakeStartRecordMessage(const std::string& argument) {
  Json::Value arg;
  std::string lessonId;
  if (platform::ParseJson(argument, arg) && arg.isObject() && arg["lessonId"].isString())
    lessonId = arg["lessonId"].asString();
  Json::Value v(Json::objectValue);
  v["MsgType"] = "StartRecord";
  v["lessonId"] = lessonId;
  return platform::ToCompactJson(v);
}

std::string MakeStopRecordMessage() {
  Json::Value v(Json::objectValue);
  v["MsgType"] = "StopRecord";
  return platform::ToCompactJson(v);
}

std::string MakeStartRecordEvent(int code, const std::string& filePath, const std::string& errMsg) {
  std::string path = filePath;
  // For example C:\rec\a.mp4 becomes C:/rec/a.mp4.
  for (char& c : path)
    if (c == '\\') c = '/';
  Json::Value v(Json::objectValue);
  v["MsgType"] = "start record";
  v["code"] = code;
  v["data"] = AnsiToUtf8(path);
  v["msg"] = AnsiToUtf8(errMsg);
  return platform::ToCompactJsonLine(v);
}

// Any other MsgType is ignored, as is a reply whose sink is empty.
void OnLocalLinkMessage(const std::string& text, const LocalLinkSinks& sinks) {
  BridgeMessage message;
  message.Parse(text);
  if (message.MsgType == "StartRecord") {
    if (sinks.postJson)
      sinks.postJson(MakeStartRecordEvent(message.code, message.FilePath, message.errMsg));
  } else if (message.MsgType == "DisplayCard") {
    if (sinks.setDisplayCards) sinks.setDisplayCards(message.Data);
  } else if (message.MsgType == "GrsServerList") {
    {
      link_service::ServerList& list = link_service::State().serverList;
      std::lock_guard<std::mutex> lock(list.mu);
      // Each list replaces the last one whole and is stored unmasked; only the logged copy passes
      // through MaskSecrets.
      list.text = text;
    }
    LogCommon(" GRS LIst %s", MaskSecrets(text).c_str());
  }
}

// The sinks move into the returned handler, which therefore does not depend on the caller's
// object.
std::function<void(const std::string&)> MakeLocalLinkHandler(LocalLinkSinks sinks) {
  return [sinks = std::move(sinks)](const std::string& text) { OnLocalLinkMessage(text, sinks); };
}

// Returns a copy, so the caller can use it without the lock.
std::string GetServerListText() {
  link_service::ServerList& list = link_service::State().serverList;
  std::lock_guard<std::mutex> lock(list.mu);
  return list.text;
}
