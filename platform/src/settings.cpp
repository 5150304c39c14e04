/*
 * Loads a JSON settings file on first use and answers lookups by name from the loaded object.
 * Setting and SettingInt both go through SettingsJson, which does the loading under a lock. A file
 * that cannot be used gives an empty object, so lookups then return their defaults.
 */
#include "platform/settings.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>
#include <mutex>
#include <sstream>

#include "platform/folders.h"
#include "platform/json.h"

namespace platform {
namespace {
std::mutex g_mutex;
Json::Value* g_settings = nullptr;
// Every loaded object stays alive: callers may hold references into an older one.
std::vector<std::unique_ptr<Json::Value>> g_loaded;

Json::Value* Load() {
  // Stored before reading, so the failure returns below also hand out a valid, empty object.
  g_loaded.push_back(std::make_unique<Json::Value>(Json::objectValue));
  Json::Value* v = g_loaded.back().get();
  const char* named = std::getenv("TAVRIX_SETTINGS");
  // A variable that is set but empty counts as unset.
  std::string path = named && *named ? std::string(named) : ProgramDir() + "settings.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "settings: %s cannot be read; every setting is empty\n", path.c_str());
    return v;
  }
  std::stringstream text;
  text << in.rdbuf();
  Json::Value parsed;
  if (!ParseJson(text.str(), parsed) || !parsed.isObject()) {
    std::fprintf(stderr, "settings: %s is not a JSON object; every setting is empty\n",
                 path.c_str());
    return v;
  }
  *v = parsed;
  return v;
}
}  // namespace

const Json::Value& SettingsJson() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // A failed load is kept as well: the file is not tried again on the next lookup.
  if (!g_settings) g_settings = Load();
  return *g_settings;
}

std::string Setting(const char* name, const std::string& def) {
  const Json::Value& s = SettingsJson();
  const Json::Value& v = s[name];
  if (v.isString()) return v.asString();
  // Whole numbers are turned into text; booleans, fractions, objects and missing names give def.
  if (v.isIntegral())
    return v.isUInt64() ? std::to_string(v.asUInt64()) : std::to_string(v.asInt64());
  return def;
}

int SettingInt(const char* name, int def) {
  const Json::Value& v = SettingsJson()[name];
  if (v.isInt()) return v.asInt();
  if (v.isString()) {
    char* end = nullptr;
    long n = std::strtol(v.asCString(), &end, 10);
    // The whole text must be a number: "12" gives 12, while "12ms" and "" give def.
    if (end && *end == '\0' && end != v.asCString()) return static_cast<int>(n);
  }
  return def;
}

void ReloadSettingsForTesting() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings = Load();
}
}  // namespace platform
