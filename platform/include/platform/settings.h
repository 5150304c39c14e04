#pragma once
// Deployment settings: one JSON object read once from the file named by TAVRIX_SETTINGS, else
// settings.json in the program folder. A missing or broken file leaves every value empty and
// logs why (to stderr, since the logs may depend on settings).
#include <json/json.h>

#include <string>

namespace platform {
const Json::Value& SettingsJson();
// A text setting; `def` when missing or not a text. Numbers are given as their decimal text.
std::string Setting(const char* name, const std::string& def = "");
int SettingInt(const char* name, int def);
// Tests: read the settings again (after changing TAVRIX_SETTINGS).
void ReloadSettingsForTesting();
}  // namespace platform
