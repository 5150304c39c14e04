#pragma once
// Where the device lists come from and whom device changes reach. Each member is an atomic
// pointer, set on the JavaScript thread (or by tests) and read from any thread.
#include <atomic>

class IWebrtcAudioDevice;
class IWebrtcVideoDevice;

namespace devices {

class AgoraDeviceLayer;
class TencentDeviceSink;

struct DeviceSources {
  // The WebRTC wrapper's modules when null.
  std::atomic<IWebrtcAudioDevice*> audio{nullptr};
  std::atomic<IWebrtcVideoDevice*> video{nullptr};
  std::atomic<AgoraDeviceLayer*> agora{nullptr};
  std::atomic<TencentDeviceSink*> tencent{nullptr};
};
DeviceSources& Sources();

}  // namespace devices
