/*
 * Lists cameras and microphones by two separate paths that share no state. The camera path goes
 * from the fixed folder to the form that takes a device layer, and runs under one process-wide
 * lock; the microphone path takes no lock and is limited by a time bound. Both append to the
 * caller's vector without clearing it.
 */
#include "services/capture_devices.h"

#include <mutex>

#include "platform/text.h"
#include "common/log.h"

namespace {

std::mutex& EnumLock() {
  static std::mutex lock;
  return lock;
}

constexpr std::chrono::milliseconds kListingBound{2000};

}  // namespace

DeviceLayer& SystemDeviceLayer() { return platform::SystemVideoNodeLayer(); }

int EnumMFDevices(MFSourceType type, std::vector<std::wstring>& out) {
  return EnumMFDevicesIn("/dev", type, out);
}

int EnumMFDevicesIn(const std::string& devDir, MFSourceType type, std::vector<std::wstring>& out,
                    DeviceLayer& layer) {
  std::lock_guard<std::mutex> hold(EnumLock());
  // Other kinds return 0 with nothing appended, which the caller cannot tell from a machine
  // without cameras.
  if (type != MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID) return 0;
  for (const auto& camera : platform::ListCameras(devDir, layer))
    out.push_back(platform::Utf8ToWide(camera.name));
  return 0;
}

bool GetDShowAudioDevices(std::vector<AudioCaptureDevice>& out) {
  const platform::SoundDevices found = platform::ListSoundDevices("Vantor", kListingBound);
  switch (found.result) {
    case platform::SoundDevices::Result::kOk:
      break;
    case platform::SoundDevices::Result::kNoAnswer:
      LogPrint(" Failed to create device enumerator, hr= %d (no answer from the sound server) ",
               -1);
      return false;
    case platform::SoundDevices::Result::kNoServer:
      LogPrint(" Failed to create device enumerator, hr= %d ", found.error);
      return false;
  }
  // Both failures have returned by now, with `out` left as it was.
  for (const auto& source : found.sources) {
    AudioCaptureDevice device{source.name, source.id};
    LogPrint(" name_str = %s  && path_str = %s  ", device.name.c_str(), device.path.c_str());
    out.push_back(std::move(device));
  }
  return true;
}
