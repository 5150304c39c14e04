#pragma once
#include <functional>
#include <memory>
#include <string>

#include "peerconnection/webrtc_manager.h"
#include "platform/device_watcher.h"

namespace peerconnection {
IWebrtcAudioDevice* AudioDevices();
IWebrtcVideoDevice* VideoDevices();
void ForceSimulated(bool force);
// The devices a peer captures from and plays to: the chosen (else the current) one where it is
// a real device, empty where only simulated devices exist.
std::string ChosenCamera();
std::string ChosenMicrophone();
std::string ChosenSpeaker();

// Watches devices arriving and going (the platform's watcher over PulseAudio and the video
// nodes of the device folder). Calls `changed` with 64, 65, 80 or 81 on its own thread; nothing
// while simulated devices are forced.
class DeviceWatcher {
 public:
  using Callback = std::function<void(int code)>;
  // Starts the watching thread (a running one is stopped first) and waits, at most 2 s, until
  // it knows which devices are present: only later changes are events.
  void Start(Callback changed);
  // Ends the thread and waits for it; never called from the callback.
  void Stop();

 private:
  platform::DeviceWatcher watcher_;
};
// The folder where video nodes appear (default /dev); for watchers started afterwards.
void SetVideoDeviceFolder(const std::string& folder);
}  // namespace peerconnection
