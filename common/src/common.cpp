/*
 * Turns platform calls into small free functions for folders, date and time, the system's name,
 * the client's process and the service addresses and keys. GetModuleDir and GetServiceSettings
 * work out their result on the first call and keep it in a static local for the life of the
 * process. The other functions that rest on the platform layer ask it again at each call.
 */
#include "common/common.h"

#include <cstdio>
#include <sstream>

#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/sysinfo.h"

std::string GetDataDir() { return platform::MakeDataDir(); }

std::string GetUserDataDir() { return GetDataDir(); }

std::string GetModuleDir() {
  static const std::string dir = platform::ExecutableDir();
  return dir;
}

std::wstring GetExeDir() { return platform::Utf8ToWide(platform::ExecutableDir()); }

// A slash is added only when the base has two or more characters and does not end in one, so "/"
// stays as it is and an empty base gives the relative path "Agora/LumoraTutor/".
std::string GetAgoraLogDir() {
  std::string base = platform::LocalAppDataDir();
  if (base.size() > 1 && base.back() != '/') base += '/';
  return base + "Agora/LumoraTutor/";
}

std::string GetDateStamp() {
  platform::LocalStamp s = platform::NowLocal();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", s.year, s.month, s.day);
  return buf;
}

platform::ProcessHandle OpenClientProcess() {
  return platform::OpenScopedProcessByName(platform::Setting("clientProcessName", "LumoraTutor"),
                                           /*ignoreCase=*/false);
}

std::string GetOSName() {
  platform::OsName os = platform::SystemName();
  return os.prettyName.empty() ? os.kernel : os.prettyName;
}

std::string IntToString(int value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

int GetLocalUnixTime(LocalUnixTime* out) {
  platform::LocalStamp s = platform::NowLocal();
  out->seconds = static_cast<int32_t>(s.localUnixSeconds);
  out->milliseconds = s.millisecond;
  return 0;
}

const ServiceSettings& GetServiceSettings() {
  // The lambda runs once even when several threads make the first call together, so a setting
  // changed afterwards has no effect here until the process restarts.
  static const ServiceSettings settings = [] {
    ServiceSettings s;
    s.chatBaseUrl = platform::Setting("chatBaseUrl");
    s.slideBaseUrl = platform::Setting("slideBaseUrl");
    s.fileBaseUrl = platform::Setting("fileBaseUrl");
    s.gatewayBaseUrl = platform::Setting("gatewayBaseUrl");
    s.actionReportBaseUrl = platform::Setting("actionReportBaseUrl");
    s.ossEndpoint = platform::Setting("ossEndpoint");
    s.ossAccessKeyId = platform::Setting("ossAccessKeyId");
    s.ossAccessKeySecret = platform::Setting("ossAccessKeySecret");
    s.ossBucket = platform::Setting("ossBucket", "qv-client");
    return s;
  }();
  return settings;
}
