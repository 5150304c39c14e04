/*
 * Settles which watchdog settings are in force: downloaded ones first, then a cached copy, then
 * built-in defaults. RequestPostCoreConfigure::Run drives it: the reply is parsed over the
 * defaults, checked, and either cached as received or repaired field by field from the cache. A
 * failed transfer or an unusable reply falls back on the cache alone. The outcome goes through
 * SetCoreConfigure into one mutex-guarded object, from which GetCoreConfigure hands out copies.
 */
#include "services/core_configure.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "services/json_log.h"
#include "platform/json.h"
#include "common/common.h"
#include "common/http_request.h"
#include "platform/stored_file.h"

namespace {
struct IntField {
  const char* name;
  int32_t CoreConfigure::*member;
};
// Drives parsing, writing, checking and merging alike, so an integer member left out here would
// silently keep its default. `version`, being text, is handled beside the table in each of them.
constexpr IntField kIntFields[] = {
    {"join_room_time", &CoreConfigure::join_room_time},
    {"local_video_time", &CoreConfigure::local_video_time},
    {"local_audio_time", &CoreConfigure::local_audio_time},
    {"remote_video_time", &CoreConfigure::remote_video_time},
    {"remote_audio_time", &CoreConfigure::remote_audio_time},
    {"bad_cpu_value", &CoreConfigure::bad_cpu_value},
    {"bad_cpu_count", &CoreConfigure::bad_cpu_count},
    {"bad_network_value", &CoreConfigure::bad_network_value},
    {"bad_network_count", &CoreConfigure::bad_network_count},
    {"bad_local_video_value", &CoreConfigure::bad_local_video_value},
    {"bad_local_video_count", &CoreConfigure::bad_local_video_count},
    {"bad_remote_video_value", &CoreConfigure::bad_remote_video_value},
    {"bad_remote_video_count", &CoreConfigure::bad_remote_video_count},
};

bool ValidCpu(int32_t v) { return v >= 1 && v <= 99; }

// The configuration in force: set by the download task, read by the watchdogs on SDK threads.
struct Current {
  std::mutex mu;
  CoreConfigure config;  // guarded by mu
};
Current inForce;
Current& InForce() { return inForce; }

bool ReadCache(std::string& text) {
  std::ifstream in(CoreConfigurePath());
  if (!in) {
    LogCommon("<%s>: Read core configuration failed.", "RequestPostCoreConfigure::Run");
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  text = ss.str();
  return true;
}

// Replaced whole (temporary file, sync, rename): a crash mid-write keeps the previous cache.
void WriteCache(const std::string& text) {
  if (!platform::ReplaceFileContent(CoreConfigurePath(), text))
    LogCommon("<%s>: Write core configuration failed.", "RequestPostCoreConfigure::Run");
}

// No download: the cache as it is (no validity check), else the defaults.
void UseCacheOrDefaults() {
  // FromJson overwrites just the members it accepts, so a damaged or partial cache leaves defaults
  // in the gaps.
  CoreConfigure config;
  std::string cached;
  if (ReadCache(cached)) config.FromJson(cached);
  SetCoreConfigure(config);
}
}  // namespace

bool CoreConfigure::FromJson(const std::string& text) {
  Json::Value root;
  if (!platform::ParseJson(text, root) || !root.isObject()) return false;
  // A missing member reads as null and fails the type test, which keeps the present value.
  const Json::Value& v = root["version"];
  if (v.isString()) version = v.asString();
  for (const auto& f : kIntFields) {
    const Json::Value& m = root[f.name];
    // The type test turns away 7.0, which isInt alone would accept; isInt turns away 3000000000,
    // which does not fit 32 bits and would make asInt throw.
    bool integer = (m.type() == Json::intValue || m.type() == Json::uintValue) && m.isInt();
    if (integer && m.asInt() > 0) this->*f.member = m.asInt();
  }
  return true;
}

std::string CoreConfigure::ToJson() const {
  Json::Value root(Json::objectValue);
  root["version"] = version;
  for (const auto& f : kIntFields) root[f.name] = this->*f.member;
  return platform::ToCompactJson(root);
}

bool CoreConfigure::IsValid() const {
  if (version.empty()) return false;
  for (const auto& f : kIntFields)
    if (this->*f.member <= 0) return false;
  return ValidCpu(bad_cpu_value);
}

void CoreConfigure::MergeInvalidFrom(const CoreConfigure& from) {
  if (version.empty()) version = from.version;
  for (const auto& f : kIntFields)
    if (this->*f.member < 1) this->*f.member = from.*f.member;
  // The loop lets 120 through because it is above 0; this range test catches it. `from` is copied
  // unchecked.
  if (!ValidCpu(bad_cpu_value)) bad_cpu_value = from.bad_cpu_value;
}

CoreConfigure GetCoreConfigure() {
  std::lock_guard<std::mutex> lock(InForce().mu);
  return InForce().config;
}

void SetCoreConfigure(const CoreConfigure& config) {
  std::lock_guard<std::mutex> lock(InForce().mu);
  InForce().config = config;
}

std::string CoreConfigurePath() { return GetDataDir() + "CoreConfigure.json"; }

RequestPostCoreConfigure::RequestPostCoreConfigure(std::string apiBaseUrl, std::string deviceId)
    : apiBaseUrl_(std::move(apiBaseUrl)), deviceId_(std::move(deviceId)) {}

bool RequestPostCoreConfigure::Run() {
  const char* name = "RequestPostCoreConfigure::Run";
  QVHttpRequest request;
  if (request.Open()) {
    request.SetUrl(apiBaseUrl_ + "/setting/sdk/config/obx-pc.json?version=" + kAddonClientVersion +
                   "&deviceId=" + UrlEncode(deviceId_));
    request.SetHeader("Content-Type", "application/json");
    request.SetTimeouts(3, 2);
    request.SetAbortFlag(AbortFlag());
    request.doConnect();
  }
  if (request.GetCurlCode() != 0) {
    LogCommon("<%s>: https connect fail  errcode :%d", name, request.GetCurlCode());
    UseCacheOrDefaults();
    return false;
  }
  if (request.GetResponseCode() != 200) {
    LogCommon("<%s>: https handle fail respCode :%ld", name, request.GetResponseCode());
    UseCacheOrDefaults();
    return false;
  }
  std::string reply = request.GetResponseJson();
  LogCommon("<%s>: %s", name, reply.c_str());

  CoreConfigure downloaded;
  if (!downloaded.FromJson(reply)) {
    // A reply that is not JSON must not replace a good cache.
    UseCacheOrDefaults();
    return false;
  }
  SetCoreConfigure(downloaded);
  // Parsing over the defaults has already dropped integers below 1, so what can still fail here is
  // an empty version or a CPU value of 100 or more.
  if (downloaded.IsValid()) {
    // Cached as received, so members unknown to this code are kept too. A failed write is just
    // logged and the download stays in force.
    WriteCache(reply);
    return true;
  }
  std::string cachedText;
  if (!ReadCache(cachedText)) {
    // Nothing to repair from: the defaults replace the whole download, its valid members included,
    // and no cache is written.
    SetCoreConfigure(CoreConfigure());
    return true;
  }
  CoreConfigure cached;
  cached.FromJson(cachedText);
  CoreConfigure merged = downloaded;
  // With 120 downloaded and 80 cached for bad_cpu_value the merge gives 80, while valid downloaded
  // values stay. The result is saved through ToJson because the reply still holds the rejected
  // value.
  merged.MergeInvalidFrom(cached);
  SetCoreConfigure(merged);
  WriteCache(merged.ToJson());
  return true;
}
