#pragma once
// Operating-system lists of capture devices: cameras from V4L2 and microphones from the
// PulseAudio sources. Names are UTF-8 (wide text for the camera list).
#include <string>
#include <vector>

#include "platform/device_lists.h"

// Source kinds of EnumMFDevices; only video capture is listed.
enum MFSourceType {
  MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID,
  MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_AUDCAP_GUID,
};

// The device calls of the camera list. The system's layer opens and queries the nodes; tests
// put a layer in its place that replays recorded replies.
using DeviceLayer = platform::VideoNodeLayer;
DeviceLayer& SystemDeviceLayer();

// Appends the names of the video-capture devices (/dev/video*, by number) to `out`; returns 0.
int EnumMFDevices(MFSourceType type, std::vector<std::wstring>& out);
// Same, over the device nodes "video<N>" of another folder, through a given layer.
int EnumMFDevicesIn(const std::string& devDir, MFSourceType type, std::vector<std::wstring>& out,
                    DeviceLayer& layer = SystemDeviceLayer());

struct AudioCaptureDevice {
  std::string name;  // the friendly name: the source's description
  std::string path;  // what the recorder opens: the source's own name
};

// Appends the microphones (PulseAudio sources other than monitors of outputs), in the
// server's order. False when the sound server cannot be reached or does not answer within
// about two seconds; true with an empty list when it has no microphone.
bool GetDShowAudioDevices(std::vector<AudioCaptureDevice>& out);
