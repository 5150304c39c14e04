// Test-only controls of the channel holder and the device sources. Built into the tests, never
// into tavrix.node.
#include "channel_holder.h"
#include "device_choice.h"
#include "device_sources.h"

void AudioChannelHolder::ResetForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  current_.reset();
  currentType_ = 0;
  agora_.reset();
  tencent_.reset();
  qvrtc_.reset();
  released_ = false;
  for (auto& m : makers_) m = nullptr;
}

namespace devices {

void SetModulesForTesting(IWebrtcAudioDevice* audio, IWebrtcVideoDevice* video) {
  Sources().audio.store(audio);
  Sources().video.store(video);
}

}  // namespace devices
