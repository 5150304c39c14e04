#pragma once
// What the addon says to Vantor over the local link, and what it does with Vantor's messages.
#include <functional>
#include <string>
#include <vector>

// Messages to Vantor. The first three are the JSON library's compact text (with its final line
// feed); the fixed ones carry a space after the colon.
std::string MakeVantorMessage(const std::string& mobile, const std::string& userName);
std::string MakeUploadOssFileMessage(const std::string& lessonId, const std::string& mobile);
// `argument` is the JSON text given to StartRecord; its text member `lessonId`, "" when absent.
std::string MakeStartRecordMessage(const std::string& argument);
std::string MakeStopRecordMessage();
inline constexpr const char* kUpdateDeviceVolumeMessage = "{\"MsgType\": \"UpdateDeviceVolume\"}";
inline constexpr const char* kUpdateSpeakerVolumeMessage = "{\"MsgType\": \"UpdateSpeakerVolume\"}";
inline constexpr const char* kUpdateMicVolumeMessage = "{\"MsgType\": \"UpdateMicVolume\"}";
inline constexpr const char* kHideMessage = "{\"MsgType\": \"hide\"}";
inline constexpr const char* kCloseMessage = "{\"MsgType\": \"Close\"}";

// Where the handler's results go. Either may be empty.
struct LocalLinkSinks {
  // A JSON event for JavaScript (the bridge window's message 1326).
  std::function<void(const std::string& event)> postJson;
  // The display adapters' names for the system-information worker.
  std::function<void(const std::vector<std::string>& names)> setDisplayCards;
};

// Handles one text received from Vantor (runs on the link server's dispatch thread).
void OnLocalLinkMessage(const std::string& text, const LocalLinkSinks& sinks);
// The handler to give LocalLinkServer.
std::function<void(const std::string&)> MakeLocalLinkHandler(LocalLinkSinks sinks);

// The "start record" event for a "StartRecord" reply: backslashes in the path become slashes,
// path and error text are converted from the ANSI code page to UTF-8.
std::string MakeStartRecordEvent(int code, const std::string& filePath, const std::string& errMsg);

// The last "GrsServerList" text received, whole; empty until one arrives.
std::string GetServerListText();
// Tests: forget the server list.
void ResetServerListForTesting();
