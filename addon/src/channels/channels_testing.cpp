// Test-only controls of the channel holder, the device sources and the video windows. Built into
// the tests, never into tavrix.node.
#include "channel_holder.h"
#include "device_choice.h"
#include "device_sources.h"
#include "video_window_system.h"
#include "video_wnd.h"

// Unlike ReleaseAll, this also drops the makers and clears released_. SetChannelType then yields
// no channel until a test registers a maker again.
void AudioChannelHolder::ResetForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  current_.reset();
  currentType_ = 0;
  agora_.reset();
  tencent_.reset();
  qvrtc_.reset();
  released_ = false;
  // An empty maker is tested for in CreateAudioChannel, so it is never called.
  for (auto& m : makers_) m = nullptr;
}

namespace devices {

void SetModulesForTesting(IWebrtcAudioDevice* audio, IWebrtcVideoDevice* video) {
  Sources().audio.store(audio);
  Sources().video.store(video);
}

}  // namespace devices

void VideoWndManager::ResetForTesting(const std::string& displayName) {
  // Runs before slot.mu is taken and while the window system is still open.
  DestroyAll();
  video_windows::SystemSlot& slot = video_windows::Slot();
  std::lock_guard<std::mutex> lock(slot.mu);
  if (slot.system) {
    slot.system->Close();
    // The closed system is kept in retired, not destroyed here, so the object outlives the reset.
    slot.retired.push_back(std::move(slot.system));
  }
  slot.displayName = displayName;
}

void VideoWndManager::ClickForTesting(NativeWindow window, int32_t rootX, int32_t rootY,
                                      uint32_t timeMs) {
  video_windows::System().Click(window, rootX, rootY, timeMs);
}
