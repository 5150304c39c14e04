// Test-only controls of the Agora channel's state. Built into the tests, never into tavrix.node.
#include "agora_events.h"
#include "agora_events_state.h"
#include "agora_face_beautify.h"
#include "agora_face_state.h"
#include "agora_object.h"
#include "audio_channel_agora.h"

// The engine goes first, so the observer is unregistered before its callback is cleared.
void CAgoraObject::ResetForTesting() {
  ReleaseEngine();
  DeleteFrameObserver();
  ready_ = true;
  channelProfile_ = -1;
  restartNeeded_ = false;
  appId_.clear();
  joinStart_ = 0;
  captureType_ = 0;
  SetCurrentIds("", "", "");
}

// With 0 for both, leaving and muting do not wait at all, because the channel's pause skips values
// that are not above 0.
void SetFaceReleasePausesForTesting(int leaveMs, int muteMs) {
  face_glue::State().pauses.leaveMs.store(leaveMs);
  face_glue::State().pauses.muteMs.store(muteMs);
}

namespace agora_events {

// The inner block gives up the quality lock before the remote lock is taken, so the two are never
// held together.
void ResetForTesting() {
  {
    QualityWatch& quality = State().quality;
    std::lock_guard<std::mutex> lock(quality.mu);
    quality.network = quality.cpu = quality.localVideo = quality.remoteVideo = Watchdog{};
    quality.lastOwnVolume = 0;
  }
  State().localVideoFailed = false;
  State().ownVideoMuted = false;
  RemoteWatches& remote = State().remote;
  std::lock_guard<std::mutex> lock(remote.mu);
  remote.users.clear();
  remote.lastJoin = 0;
}

}  // namespace agora_events

namespace face_glue {

// Only the pointer is stored, so a fake must outlive every frame that may use it.
void SetLibraryForTesting(const Library* library) {
  State().library.store(library ? library : &DefaultLibrary());
}

// Takes glue.mu before strengths.mu, the same order as the frame path; the reverse order could
// deadlock with a running frame. The chosen library and the pauses are left as they are.
void ResetForTesting() {
  FaceState& state = State();
  std::lock_guard<std::mutex> lock(state.glue.mu);
  state.faceSwitch = 0;
  state.initFailed = false;
  state.releaseRequested = false;
  state.stopped = false;
  state.glue.initialised = false;
  std::lock_guard<std::mutex> strengths(state.strengths.mu);
  state.strengths.red = 1.0f;
  state.strengths.blur = 5.0f;
  state.strengths.colour = 0.5f;
  state.strengths.changed = false;
}

bool InitialisedForTesting() {
  std::lock_guard<std::mutex> lock(State().glue.mu);
  return State().glue.initialised;
}

}  // namespace face_glue
