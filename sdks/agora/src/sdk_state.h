#pragma once
// Process-wide state of the SDK stand-in: the device lists a test put in place of the machine's,
// injected failures, simulated qualities and read-backs for agora_testing.h.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agora/agora_testing.h"

namespace agora_sdk {

struct SdkState {
  std::mutex mutex;
  std::optional<std::vector<agora_testing::Device>> lists[3];
  std::map<std::string, bool> injectedMute;  // "<kind>:<id>"
  std::map<std::string, int> failures;
  std::string current[3];
  std::map<std::string, std::string> parameters;
  int cameraFps = 30, cameraWidth = 640, cameraHeight = 480;
  int micLevel = 128;
  int eventDelayMs = 20;
  int txQuality = 1, rxQuality = 1, lastmileQuality = 1;
  std::string playbackFile;
  int recordingInterval = 0;
  int enginesCreated = 0;
};

// Never destroyed: the SDK's threads may still read it while the process exits.
SdkState& State();
// The injected error of an operation (negative), 0 when none.
int Failure(const char* operation);

}  // namespace agora_sdk
