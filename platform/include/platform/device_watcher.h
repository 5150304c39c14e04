#pragma once
// Watches capture and playback devices arriving and going: PulseAudio sinks and sources (the
// monitor source that comes with every sink is no device of its own) and video nodes
// ("video<N>") in a device folder, /dev unless told otherwise. Changes are told on the
// watcher's own thread; what is present when it starts is not a change.
#include <functional>
#include <memory>
#include <string>

namespace platform {

enum class DeviceKind { kSpeaker, kMicrophone, kCamera };

struct DeviceChange {
  DeviceKind kind;
  bool arrived;  // false: removed
  // The sound server's name of a sink or source (the id the device lists give), or the path of
  // a video node.
  std::string name;
};

class DeviceWatcher {
 public:
  using Callback = std::function<void(const DeviceChange&)>;
  DeviceWatcher();
  ~DeviceWatcher();
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;

  // Starts the watching thread (a running one is stopped first) and waits, at most 2 s, until
  // it knows which devices are present. A sound server that is absent or goes away is looked
  // for again every second.
  void Start(Callback changed, const std::string& videoFolder = "/dev");
  // Ends the thread and waits for it; never called from the callback.
  void Stop();

  struct Loop;

 private:
  std::unique_ptr<Loop> loop_;
};

}  // namespace platform
