#include "agora_face_beautify.h"
#include "agora_face_state.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "agora/agora_rtc_engine.h"
#include "qvlibface/qvlibface.h"
#include "services/crash_guard.h"
#include "services/json_log.h"

namespace face_glue {

const Library& DefaultLibrary() {
  static const Library library = {&face_GlobalInit, &face_GlobalUnInit, &face_SetBeautifyParam,
                                  &face_MakeBeautify};
  return library;
}

namespace {
FaceState faceState;
}  // namespace
FaceState& State() { return faceState; }

namespace {

const Library& Lib() { return *State().library.load(); }

// Holding glue.mu. The set-up applies them without taking the changed mark, so a level set
// before the first frame is applied once more on that frame.
void ApplyStrengths(bool takeChanged) {
  float red, blur, colour;
  {
    Strengths& strengths = State().strengths;
    std::lock_guard<std::mutex> lock(strengths.mu);
    red = strengths.red;
    blur = strengths.blur;
    colour = strengths.colour;
    if (takeChanged) strengths.changed = false;
  }
  Lib().setBeautifyParam(REDDEN_STRENGTH, red);
  Lib().setBeautifyParam(SMOOTH_STRENGTH, blur);
  Lib().setBeautifyParam(WHITEN_STRENGTH, colour);
}

bool StrengthsChanged() {
  Strengths& strengths = State().strengths;
  std::lock_guard<std::mutex> lock(strengths.mu);
  return strengths.changed;
}

// Holding glue.mu. False when the library is not (and must not be) set up.
bool EnsureInitialised() {
  if (State().glue.initialised) return true;
  if (State().initFailed.load()) {
    LogCommon("%s", "[agora] init has fail,not always to init");
    return false;
  }
  CrashGuardFlags& guard = CrashGuards();
  if (guard.faceFirst.load() == 0) {
    LogCommon("%s", " [agora_face]  is first start face");
    WriteFaceGuard(0);
  } else if (guard.faceValue.load() == 0) {
    // An earlier first set-up never finished: this installation never sets the library up.
    return false;
  } else {
    LogCommon("%s", " [agora_face]  face check ok");
  }
  std::string error;
  const bool ok = Lib().globalInit(true, true, error);
  WriteFaceGuard(1);
  LogCommon("%s", "[agora_face]: init ok");
  if (!ok) {
    State().initFailed.store(true);
    LogCommon("[agora] face_GlobalInit error : %s", error.c_str());
    return false;
  }
  LogCommon("%s", "[agora] face_GlobalInit success ");
  State().glue.initialised = true;
  ApplyStrengths(false);
  return true;
}

// Copies the three planes, row by row over their strides, into one tight I420 buffer, lets the
// library render it and copies the rows back. Frames the library cannot take pass unchanged.
void Beautify(agora::media::VideoFrame& frame) {
  const int w = frame.width, h = frame.height;
  if (w <= 0 || h <= 0 || (w % 2) != 0 || (h % 2) != 0) return;
  if (!frame.yBuffer || !frame.uBuffer || !frame.vBuffer) return;
  const int cw = w / 2, ch = h / 2;
  if (frame.yStride < w || frame.uStride < cw || frame.vStride < cw) return;
  const size_t ySize = size_t(w) * size_t(h), cSize = size_t(cw) * size_t(ch);
  const size_t need = ySize + 2 * cSize + 1;
  if (State().glue.buffer.size() < need) {
    try {
      State().glue.buffer.resize(need);
    } catch (...) {
      return;  // no memory: the frame passes unchanged
    }
  }
  unsigned char* tight = State().glue.buffer.data();
  auto* y = static_cast<unsigned char*>(frame.yBuffer);
  auto* u = static_cast<unsigned char*>(frame.uBuffer);
  auto* v = static_cast<unsigned char*>(frame.vBuffer);
  for (int r = 0; r < h; ++r) std::memcpy(tight + size_t(r) * w, y + size_t(r) * frame.yStride, w);
  for (int r = 0; r < ch; ++r) {
    std::memcpy(tight + ySize + size_t(r) * cw, u + size_t(r) * frame.uStride, cw);
    std::memcpy(tight + ySize + cSize + size_t(r) * cw, v + size_t(r) * frame.vStride, cw);
  }
  unsigned char* pointer = tight;
  if (!Lib().makeBeautify(&pointer, w, h)) return;  // not rendered: the frame stays as it was
  for (int r = 0; r < h; ++r) std::memcpy(y + size_t(r) * frame.yStride, tight + size_t(r) * w, w);
  for (int r = 0; r < ch; ++r) {
    std::memcpy(u + size_t(r) * frame.uStride, tight + ySize + size_t(r) * cw, cw);
    std::memcpy(v + size_t(r) * frame.vStride, tight + ySize + cSize + size_t(r) * cw, cw);
  }
}

}  // namespace

void AgoraFaceBeautify(int eventId, agora::media::VideoFrame* frame) {
  if (eventId != kCaptureFrameEvent || State().faceSwitch.load() != 1) return;
  if (!frame || frame->type != 0) return;
  std::lock_guard<std::mutex> lock(State().glue.mu);
  if (State().releaseRequested.load()) {
    if (!State().glue.initialised) {
      LogCommon("%s", "[agora] g_bFaceInit  is false,not to face_GlobalUnInit");
      State().releaseRequested.store(false);
      return;
    }
    State().releaseRequested.store(false);
    if (!Lib().globalUnInit()) {
      LogCommon("%s", "[agora] face_GlobalUnInit error");
      return;
    }
    LogCommon("%s", "[agora] face_GlobalUnInit success");
    State().glue.initialised = false;
  }
  if (State().stopped.load()) return;
  if (!EnsureInitialised()) return;
  if (StrengthsChanged()) ApplyStrengths(true);
  Beautify(*frame);
}

void SetFaceSwitch(int32_t isFace) { State().faceSwitch.store(isFace); }

void RequestRelease(bool stop) {
  State().releaseRequested.store(true);
  if (stop) State().stopped.store(true);
}

void ClearStopped() { State().stopped.store(false); }

void OnJoinSuccess() {
  State().initFailed.store(false);
  State().stopped.store(false);
}

void OnFaceValue(int level) {
  Strengths& strengths = State().strengths;
  std::lock_guard<std::mutex> lock(strengths.mu);
  strengths.red = static_cast<float>(level) / 100;
  strengths.colour = static_cast<float>(level) / 100;
  strengths.blur = static_cast<float>(level) / 100 * 6;
  strengths.changed = true;
}

}  // namespace face_glue
