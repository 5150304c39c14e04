/*
 * Captures a window or the whole screen into a JPEG file, reporting failures by return value and
 * log. ScreenShot checks the guard flags and calls CaptureScreen, which takes the pixels from the
 * platform layer and hands them to WriteJpeg. On a first start the guard is set to 0 before the
 * capture and to 1 after it, so a process that dies in between leaves 0 as the last value written.
 */
#include "services/screen_shot.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>

#include "platform/screen_capture.h"
#include "services/crash_guard.h"
#include "services/json_log.h"

namespace {
// libjpeg's standard handler exits the process: ours jumps back to WriteJpeg instead.
struct JpegError {
  // Must stay the first member: OnJpegError receives a pointer to it and casts that back to
  // JpegError.
  jpeg_error_mgr base;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void OnJpegError(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->message);
  // libjpeg requires that error_exit does not return. The message is formatted before the jump
  // because WriteJpeg destroys the compressor before logging it.
  longjmp(err->jump, 1);
}

void OnJpegMessage(j_common_ptr, int) {}  // warnings are not written to stderr

}  // namespace

int WriteJpeg(const std::string& path, const uint8_t* rgb, int width, int height) {
  if (!rgb || width <= 0 || height <= 0) return -1;
  // This empties an existing file, so a later failure also loses the previous picture.
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    std::fprintf(stderr, "can't open %s\n", path.c_str());
    LogCommon("<%s> can't open %s", "WriteJpeg", path.c_str());
    return -1;
  }
  jpeg_compress_struct cinfo;
  JpegError err;
  // jpeg_std_error fills in every handler, so our two are set after it.
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = OnJpegError;
  err.base.emit_message = OnJpegMessage;
  // Armed before jpeg_create_compress, which can itself fail. `file` is not changed after this
  // point, so its value still holds after the jump.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::fclose(file);
    std::remove(path.c_str());
    LogCommon("<%s> %s: %s", "WriteJpeg", path.c_str(), err.message);
    return -1;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  // The colour space must be known before jpeg_set_defaults, which derives its settings from it.
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // jpeg_write_scanlines advances next_scanline. At width 4, row 2 starts at byte 24; the size_t
    // cast keeps large pictures from overflowing.
    JSAMPROW row = const_cast<uint8_t*>(rgb) + static_cast<size_t>(cinfo.next_scanline) * width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // A full disk shows only here: the picture is then not there.
  bool failed = std::ferror(file) != 0;
  // fclose stands first so that it runs even when an error was already seen.
  failed = (std::fclose(file) != 0) || failed;
  if (failed) {
    std::remove(path.c_str());
    LogCommon("<%s> write failed: %s", "WriteJpeg", path.c_str());
    return -1;
  }
  return 0;
}

bool CaptureScreen(const std::string& pathWithoutExtension, uint32_t window) {
  platform::ScreenPicture picture;
  switch (platform::CaptureScreen(window, picture)) {
    case platform::CaptureResult::kNoDisplay:
      LogCommon("<%s> no display", "CaptureScreen");
      return false;
    case platform::CaptureResult::kUnreadable:
      LogCommon("<%s> the screen cannot be read", "CaptureScreen");
      return false;
    case platform::CaptureResult::kOk:
      break;
  }
  // Falling back to the whole screen is logged but still counts as success.
  if (window && picture.wholeScreen)
    LogCommon("<%s> window 0x%x unknown: whole screen", "CaptureScreen", window);
  return WriteJpeg(pathWithoutExtension + ".jpg", picture.rgb.data(), picture.width,
                   picture.height) == 0;
}

void ScreenShot(const std::string& path, uint32_t classroomWindow) {
  LogCommon("ScreenShot:%s", path.c_str());
  CrashGuardFlags& guards = CrashGuards();
  if (guards.screenFirst == 0) {
    LogCommon(" [ScreenShot]  is first start ");
    WriteScreenGuard(0);
  } else if (guards.screenValue == 0) {
    LogCommon(" [ScreenShot]   check fail ,break");
    return;
  }
  if (!CaptureScreen(path, classroomWindow)) LogCommon(" [ScreenShot]   capture failed");
  LogCommon(" [ScreenShot]   check ok");
  // Written after a failed capture as well: the guard records that the attempt returned, not that
  // a picture exists.
  WriteScreenGuard(1);
}
