#include "agora_face_beautify.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "agora/agora_rtc_engine.h"
#include "qvlibface/qvlibface.h"
#include "services/crash_guard.h"
#include "services/json_log.h"

namespace face_glue {
namespace {

const Library kQvLibFace = {&face_GlobalInit, &face_GlobalUnInit, &face_SetBeautifyParam,
                            &face_MakeBeautify};
std::atomic<const Library*> g_library{&kQvLibFace};

// Requests: written by their setters without the face mutex, read by the glue under it.
std::atomic<int32_t> g_faceSwitch{0};
std::atomic<bool> g_initFailed{false};
std::atomic<bool> g_releaseRequested{false};
std::atomic<bool> g_stopped{false};

// The strengths and their changed mark, set by FaceValue on the JavaScript thread.
std::mutex g_strengthMutex;
float g_red = 1.0f;
float g_blur = 5.0f;
float g_colour = 0.5f;
bool g_strengthsChanged = false;

// The glue's own state, on the capture thread under the face mutex.
std::mutex g_faceMutex;
bool g_initialised = false;
// One frame's I420 copy, kept between frames: no allocation per frame once it is large enough.
std::vector<unsigned char> g_buffer;

const Library& Lib() { return *g_library.load(); }

// Under the face mutex. The set-up applies them without taking the changed mark, so a level set
// before the first frame is applied once more on that frame.
void ApplyStrengths(bool takeChanged) {
  float red, blur, colour;
  {
    std::lock_guard<std::mutex> lock(g_strengthMutex);
    red = g_red;
    blur = g_blur;
    colour = g_colour;
    if (takeChanged) g_strengthsChanged = false;
  }
  Lib().setBeautifyParam(REDDEN_STRENGTH, red);
  Lib().setBeautifyParam(SMOOTH_STRENGTH, blur);
  Lib().setBeautifyParam(WHITEN_STRENGTH, colour);
}

bool StrengthsChanged() {
  std::lock_guard<std::mutex> lock(g_strengthMutex);
  return g_strengthsChanged;
}

// Under the face mutex. False when the library is not (and must not be) set up.
bool EnsureInitialised() {
  if (g_initialised) return true;
  if (g_initFailed.load()) {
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
    g_initFailed.store(true);
    LogCommon("[agora] face_GlobalInit error : %s", error.c_str());
    return false;
  }
  LogCommon("%s", "[agora] face_GlobalInit success ");
  g_initialised = true;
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
  if (g_buffer.size() < need) {
    try {
      g_buffer.resize(need);
    } catch (...) {
      return;  // no memory: the frame passes unchanged
    }
  }
  unsigned char* tight = g_buffer.data();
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
  if (eventId != kCaptureFrameEvent || g_faceSwitch.load() != 1) return;
  if (!frame || frame->type != 0) return;
  std::lock_guard<std::mutex> lock(g_faceMutex);
  if (g_releaseRequested.load()) {
    if (!g_initialised) {
      LogCommon("%s", "[agora] g_bFaceInit  is false,not to face_GlobalUnInit");
      g_releaseRequested.store(false);
      return;
    }
    g_releaseRequested.store(false);
    if (!Lib().globalUnInit()) {
      LogCommon("%s", "[agora] face_GlobalUnInit error");
      return;
    }
    LogCommon("%s", "[agora] face_GlobalUnInit success");
    g_initialised = false;
  }
  if (g_stopped.load()) return;
  if (!EnsureInitialised()) return;
  if (StrengthsChanged()) ApplyStrengths(true);
  Beautify(*frame);
}

void SetFaceSwitch(int32_t isFace) { g_faceSwitch.store(isFace); }

void RequestRelease(bool stop) {
  g_releaseRequested.store(true);
  if (stop) g_stopped.store(true);
}

void ClearStopped() { g_stopped.store(false); }

void OnJoinSuccess() {
  g_initFailed.store(false);
  g_stopped.store(false);
}

void OnFaceValue(int level) {
  std::lock_guard<std::mutex> lock(g_strengthMutex);
  g_red = static_cast<float>(level) / 100;
  g_colour = static_cast<float>(level) / 100;
  g_blur = static_cast<float>(level) / 100 * 6;
  g_strengthsChanged = true;
}

void SetLibraryForTesting(const Library* library) {
  g_library.store(library ? library : &kQvLibFace);
}

void ResetForTesting() {
  std::lock_guard<std::mutex> lock(g_faceMutex);
  g_faceSwitch = 0;
  g_initFailed = false;
  g_releaseRequested = false;
  g_stopped = false;
  g_initialised = false;
  std::lock_guard<std::mutex> strengths(g_strengthMutex);
  g_red = 1.0f;
  g_blur = 5.0f;
  g_colour = 0.5f;
  g_strengthsChanged = false;
}

bool InitialisedForTesting() {
  std::lock_guard<std::mutex> lock(g_faceMutex);
  return g_initialised;
}

}  // namespace face_glue
