#pragma once
// Test control of the RTC SDK stand-in: device lists in place of the machine's, a synthetic
// camera, injected events (from the SDK's own event thread, after an optional delay), failures
// and read-backs of what callers set. Safe from any thread.
#include <functional>
#include <string>
#include <vector>

#include "agora/agora_rtc_engine.h"

namespace agora_testing {

enum DeviceKind { kPlayback = 0, kRecording = 1, kCamera = 2 };

struct Device {
  std::string name;
  std::string id;
  int volume = 200;  // what the volume getter reports (set through the SDK as well)
};

// Replaces the machine's devices of one kind with these (an empty list means none). Playback
// and recording tests on them are simulated; a camera listed here delivers a synthetic moving
// pattern.
AGORA_API void SetDevices(DeviceKind kind, const std::vector<Device>& devices);
// Back to the machine's devices of that kind (PulseAudio, V4L2).
AGORA_API void UseMachineDevices(DeviceKind kind);
// The id of the device in use of that kind, as set by the caller; empty when none was set.
AGORA_API std::string CurrentDevice(DeviceKind kind);
// The volume (0-255, or anything set here) of a listed device.
AGORA_API void SetDeviceVolume(DeviceKind kind, const std::string& id, int volume);

// The synthetic camera: frames per second (default 30) and size (default 640 x 480).
AGORA_API void SetSyntheticCamera(int fps, int width, int height);
// The level (0-255) a listed microphone reports in the recording test.
AGORA_API void SetSimulatedMicLevel(int level);

// Running tests and what they were given.
AGORA_API bool CameraTestRunning();
AGORA_API bool PlaybackTestRunning();
AGORA_API bool RecordingTestRunning();
AGORA_API std::string PlaybackTestFile();
AGORA_API int RecordingTestInterval();
AGORA_API int CapturedFrames();
// The synthetic camera's last test, once stopped: frames delivered, frames dropped because the
// capture thread was kept from running when they were due, and how long it ran. Delivered and
// dropped together follow the frame rate.
struct CameraSchedule {
  int delivered = 0;
  int dropped = 0;
  int runMs = 0;
};
AGORA_API CameraSchedule LastCameraSchedule();

// The last value given to a parameter (as a JSON text: 9, true, "text", {...}); empty when
// never set.
AGORA_API std::string Parameter(const std::string& key);

// Operations that can be made to fail with a negative result until cleared: "initialize",
// "queryInterface", "enumerate", "getDevice", "setDevice", "volume", "deviceTest".
AGORA_API void Fail(const std::string& operation, int error);

// Runs `event` with the event handler of every initialised engine, on the SDK's event thread,
// after `delayMs`. Use it to raise any callback: users joining and leaving, quality samples,
// first frames, errors, device state changes.
AGORA_API void Raise(std::function<void(agora::rtc::IRtcEngineEventHandler&)> event,
                     int delayMs = 0);
// Simulated room: delay of the join, first-frame and leave events (default 20 ms), the quality
// the engine reports for the local user and for the last-mile test (default 1, excellent).
AGORA_API void SetEventDelay(int ms);
AGORA_API void SetNetworkQuality(int txQuality, int rxQuality);
AGORA_API void SetLastmileQuality(int quality);
// A remote user enters the joined channel: joined, then first video and first audio frames.
AGORA_API void AddRemoteUser(agora::rtc::uid_t uid, bool video, bool audio);
AGORA_API void RemoveRemoteUser(agora::rtc::uid_t uid, int reason);

// Engines made, engines initialised and not released.
AGORA_API int EnginesCreated();
AGORA_API int EnginesLive();
// Back to the machine's devices, no failures, default camera, delays and qualities.
AGORA_API void Reset();

}  // namespace agora_testing
