#pragma once
// The face-beautify glue's state, each part with the lock that guards it. One instance lives
// for the process (State()).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "agora_face_beautify.h"

namespace face_glue {

// The beautify library itself (qvlibface).
const Library& DefaultLibrary();

// The strengths and their changed mark, set by FaceValue on the JavaScript thread.
struct Strengths {
  std::mutex mu;
  float red = 1.0f;      // guarded by mu
  float blur = 5.0f;     // guarded by mu
  float colour = 0.5f;   // guarded by mu
  bool changed = false;  // guarded by mu
};

// The glue's own state, on the capture thread.
struct Glue {
  std::mutex mu;
  bool initialised = false;  // guarded by mu
  // One frame's I420 copy, kept between frames: no allocation per frame once it is large enough.
  std::vector<unsigned char> buffer;  // guarded by mu
};

// The channel's pause between asking the glue to let go and telling the engine to stop.
struct ReleasePauses {
  std::atomic<int> leaveMs{110};
  std::atomic<int> muteMs{150};
};

struct FaceState {
  std::atomic<const Library*> library{&DefaultLibrary()};
  // Requests: written by their setters without a lock, read by the glue holding glue.mu.
  std::atomic<int32_t> faceSwitch{0};
  std::atomic<bool> initFailed{false};
  std::atomic<bool> releaseRequested{false};
  std::atomic<bool> stopped{false};
  Strengths strengths;
  Glue glue;
  ReleasePauses pauses;
};
FaceState& State();

}  // namespace face_glue
