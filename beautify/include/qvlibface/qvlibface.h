// qvlibface: beautifies I420 camera frames in place through the face-beautify SDK, on a hidden
// OpenGL context of its own.
//
// Every function must be called from one thread, the one that owns the context (the caller's
// capture thread); the library takes no locks. Frames are one contiguous I420 buffer of
// width x height x 3 / 2 bytes: the luma plane, then the two quarter-size chroma planes, no row
// padding. Bundles are read from "assets/" under the current directory.
#pragma once

#include <string>

#define QVFACE_API extern "C" __attribute__((visibility("default")))

// Types of face_SetBeautifyParam.
enum QvFaceParam {
  REDDEN_STRENGTH = 1,    // "red_level", 0..1
  SMOOTH_STRENGTH = 3,    // "blur_level", 0..6
  WHITEN_STRENGTH = 4,    // "color_level", 0..1
  ENLARGE_EYE_RATIO = 5,  // "eye_enlarging"
  SHRINK_FACE_RATIO = 6,  // "cheek_thinning"
};

// Opens the log and the hidden OpenGL context. True when the context is ready.
QVFACE_API bool face_GLInit();
// Destroys the hidden window and ends GLFW. Always true.
QVFACE_API bool face_GLUnInit();
// Full set-up: context, SDK and its bundles, the beauty item (withBeauty) and the heart prop
// (withHeart). On failure returns false, `error` receives the reason, and nothing is left set up.
QVFACE_API bool face_GlobalInit(bool withBeauty, bool withHeart, std::string& error);
// Sets one strength of the beauty item (a QvFaceParam). False for other types, before set-up,
// or when the SDK refuses it.
QVFACE_API bool face_SetBeautifyParam(int type, float value);
QVFACE_API bool face_BeautifyEnable();
QVFACE_API bool face_BeautifyDisable();
// Releases the items, the SDK's GPU state and the context. Always true.
QVFACE_API bool face_GlobalUnInit();
// Beautifies *frame in place. True when the frame was rendered; false, with the frame untouched,
// before set-up, while disabled, for an odd or empty size, or when rendering fails.
QVFACE_API bool face_MakeBeautify(unsigned char** frame, int width, int height);
