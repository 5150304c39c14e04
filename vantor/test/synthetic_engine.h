#pragma once
// The engine the device pages run against: the stand-in SDK with one synthetic camera at 30
// frames a second, and an app id in the settings so the window starts the engine.
#include <cstdlib>
#include <fstream>

#include "agora/agora_testing.h"
#include "platform/json.h"
#include "platform/settings.h"

inline void UseSyntheticCameraEngine(int width, int height) {
  agora_testing::SetDevices(agora_testing::kCamera, {{"Synthetic Camera", "synthetic:0"}});
  agora_testing::SetSyntheticCamera(30, width, height);
  Json::Value settings = platform::SettingsJson();
  settings["agoraAppId"] = "00112233445566778899aabbccddeeff";
  std::ofstream(std::getenv("TAVRIX_SETTINGS")) << platform::ToCompactJson(settings);
  platform::ReloadSettingsForTesting();
}
