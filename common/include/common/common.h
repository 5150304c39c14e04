#pragma once
// Helpers shared by Vantor and the addon: folders, client process, system name, URL encoding,
// local time. Narrow texts are in the ANSI code page unless named UTF-8.

#include <cstdint>
#include <string>

#include "platform/process.h"
#include "platform/text.h"
#include "platform/url.h"

// The data folder "<application data>/TavrixData/" with a trailing '/', created when missing.
// A file-system path: the bytes the environment gave, never converted to or from the ANSI code
// page (platform::PathToAnsi where one is shown or sent). Returned as a copy: every caller on
// every thread gets its own text.
std::string GetDataDir();
// The same folder, the same way (one folder under two names).
std::string GetUserDataDir();
// Folder of the running program with a trailing '/', computed once.
std::string GetModuleDir();
std::wstring GetExeDir();
// "<local application data>/Agora/LumoraTutor/": where the classroom client's media SDK logs.
std::string GetAgoraLogDir();
// Today's local date as YYYYMMDD.
std::string GetDateStamp();
// The first running classroom client process (setting `clientProcessName`, default
// "LumoraTutor", exact letter case) of this user, login session and pid namespace, held open so
// that ending it later cannot hit another process that took its pid; empty when none runs.
platform::ProcessHandle OpenClientProcess();
std::string GetOSName();
// UrlEncode(text): the form encoding of platform/url.h.
using platform::UrlEncode;
std::string IntToString(int value);

struct LocalUnixTime {
  int32_t seconds;       // since 1970-01-01 00:00:00, counted in local time
  int32_t milliseconds;  // 0-999, of the same reading
};
int GetLocalUnixTime(LocalUnixTime* out);

// Endpoints and credentials of Vantor's network services, from the settings; read-only.
struct ServiceSettings {
  std::string chatBaseUrl;
  std::string slideBaseUrl;
  std::string fileBaseUrl;
  std::string gatewayBaseUrl;
  std::string actionReportBaseUrl;
  std::string ossEndpoint;
  std::string ossAccessKeyId;
  std::string ossAccessKeySecret;
  std::string ossBucket;
};
const ServiceSettings& GetServiceSettings();
