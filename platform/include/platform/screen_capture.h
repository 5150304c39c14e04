#pragma once
// Reads what the X display shows: a window's rectangle on the screen (windows above it
// included, as a copy from the screen gives), or the whole screen.
#include <cstdint>
#include <vector>

namespace platform {

struct ScreenPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top-down; black where off the screen
  bool wholeScreen = false;  // the window was unknown (or 0): the whole screen was read
};

enum class CaptureResult { kOk, kNoDisplay, kUnreadable };

// `window` 0 or unknown reads the whole screen. Errors of the display are results here, never
// the end of the process.
CaptureResult CaptureScreen(uint32_t window, ScreenPicture& out);

}  // namespace platform
