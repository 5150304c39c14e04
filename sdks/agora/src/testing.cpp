// The test-control interface of the stand-in (agora_testing.h).
#include <algorithm>

#include "agora/agora_testing.h"
#include "engine.h"
#include "sdk_state.h"

using agora_sdk::Engine;
using agora_sdk::ForEachEngine;
using agora_sdk::State;

namespace agora_testing {

// An empty vector still counts as a replacement list and means that no device of this kind exists.
// UseMachineDevices and Reset take the list away again.
void SetDevices(DeviceKind kind, const std::vector<Device>& devices) {
  // State() takes no lock itself, so it can be called again while the mutex is held. Failure()
  // does lock, and calling it from here would deadlock.
  std::lock_guard<std::mutex> lock(State().mutex);
  State().lists[kind] = devices;
}

void UseMachineDevices(DeviceKind kind) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().lists[kind].reset();
}

std::string CurrentDevice(DeviceKind kind) {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().current[kind];
}

// Does nothing while no list is set for the kind. Every entry with a matching id changes, and the
// value is stored without a range check, so a test can go above 255.
void SetDeviceVolume(DeviceKind kind, const std::string& id, int volume) {
  std::lock_guard<std::mutex> lock(State().mutex);
  if (!State().lists[kind]) return;
  for (auto& d : *State().lists[kind])
    if (d.id == id) d.volume = volume;
}

void SetSyntheticCamera(int fps, int width, int height) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().cameraFps = fps;
  State().cameraWidth = width;
  State().cameraHeight = height;
}

void SetSimulatedMicLevel(int level) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().micLevel = level;
}

// Asks the engines without taking the state mutex here. Once one has said yes, the others are no
// longer asked.
bool CameraTestRunning() {
  bool any = false;
  ForEachEngine([&](Engine& e) { any = any || e.CameraTestRunning(); });
  return any;
}
bool PlaybackTestRunning() {
  bool any = false;
  ForEachEngine([&](Engine& e) { any = any || e.PlaybackTestRunning(); });
  return any;
}
bool RecordingTestRunning() {
  bool any = false;
  ForEachEngine([&](Engine& e) { any = any || e.RecordingTestRunning(); });
  return any;
}
std::string PlaybackTestFile() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().playbackFile;
}
int RecordingTestInterval() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().recordingInterval;
}
int CapturedFrames() {
  int n = 0;
  ForEachEngine([&](Engine& e) { n += e.CameraFrames(); });
  return n;
}

CameraSchedule LastCameraSchedule() {
  CameraSchedule c;
  ForEachEngine([&](Engine& e) {
    c.delivered += e.CameraFrames();
    c.dropped += e.CameraDropped();
    // Frame counts add up over the engines while the run time is the longest one. Two engines with
    // 30 frames each in 1000 ms give 60 frames and 1000 ms, so the figures describe one frame rate
    // only when a single engine captured.
    c.runMs = std::max(c.runMs, e.CameraRunMs());
  });
  return c;
}

// A key that was not set and a key set to an empty string read the same.
std::string Parameter(const std::string& key) {
  std::lock_guard<std::mutex> lock(State().mutex);
  auto it = State().parameters.find(key);
  return it == State().parameters.end() ? std::string() : it->second;
}

// Stored errors are negative whichever sign is passed: 7 and -7 both make Failure() return -7.
// Zero removes the entry.
void Fail(const std::string& operation, int error) {
  std::lock_guard<std::mutex> lock(State().mutex);
  if (error == 0)
    State().failures.erase(operation);
  else
    State().failures[operation] = error < 0 ? error : -error;
}

// Engines that are not initialized are skipped; the others get the same event and delay.
void Raise(std::function<void(agora::rtc::IRtcEngineEventHandler&)> event, int delayMs) {
  ForEachEngine([&](Engine& e) {
    if (e.Initialized()) e.Emit(event, delayMs);
  });
}

void SetEventDelay(int ms) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().eventDelayMs = ms < 0 ? 0 : ms;
}
void SetNetworkQuality(int txQuality, int rxQuality) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().txQuality = txQuality;
  State().rxQuality = rxQuality;
}
void SetLastmileQuality(int quality) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().lastmileQuality = quality;
}
void AddRemoteUser(agora::rtc::uid_t uid, bool video, bool audio) {
  ForEachEngine([&](Engine& e) { e.AddRemoteUser(uid, video, audio); });
}
void RemoveRemoteUser(agora::rtc::uid_t uid, int reason) {
  ForEachEngine([&](Engine& e) { e.RemoveRemoteUser(uid, reason); });
}

int EnginesCreated() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().enginesCreated;
}
// An engine that was created but not initialized is not counted here.
int EnginesLive() {
  int n = 0;
  ForEachEngine([&](Engine& e) { n += e.Initialized() ? 1 : 0; });
  return n;
}

void Reset() {
  std::lock_guard<std::mutex> lock(State().mutex);
  auto& s = State();
  for (auto& l : s.lists) l.reset();
  s.injectedMute.clear();
  s.failures.clear();
  s.cameraFps = 30;
  s.cameraWidth = 640;
  s.cameraHeight = 480;
  s.micLevel = 128;
  s.eventDelayMs = 20;
  s.txQuality = s.rxQuality = s.lastmileQuality = 1;
}

}  // namespace agora_testing
