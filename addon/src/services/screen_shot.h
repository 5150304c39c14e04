#pragma once
// JPEG screenshots of the classroom window (or of the whole screen) for ScreenShot.
#include <cstdint>
#include <string>

// 0 when written; -1 when the file cannot be opened, the encoder fails or the write fails (the
// partial file is then removed). Never ends the process. `rgb`: top-down rows of 3 bytes.
int WriteJpeg(const std::string& path, const uint8_t* rgb, int width, int height);
// The screen under the window's rectangle (the whole screen when `window` is 0 or unknown) into
// `path` + ".jpg"; a part outside the screen comes out black. False when there is no display,
// nothing of the rectangle is on the screen or the JPEG is not written.
bool CaptureScreen(const std::string& pathWithoutExtension, uint32_t window);
// The JavaScript method: under the screenshot crash guard.
void ScreenShot(const std::string& pathWithoutExtension, uint32_t classroomWindow);
