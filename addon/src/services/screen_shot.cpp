#include "services/screen_shot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

#include "services/crash_guard.h"
#include "services/json_log.h"

namespace {
// libjpeg's standard handler exits the process: ours jumps back to WriteJpeg instead.
struct JpegError {
  jpeg_error_mgr base;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void OnJpegError(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->message);
  longjmp(err->jump, 1);
}

void OnJpegMessage(j_common_ptr, int) {}  // warnings are not written to stderr

int XErrorIgnored(Display*, XErrorEvent*) { return 0; }

// Channel value of `pixel` under `mask`, scaled to 8 bits.
inline uint8_t Channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  int shift = __builtin_ctzl(mask);
  unsigned long max = mask >> shift;
  return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / max);
}
}  // namespace

int WriteJpeg(const std::string& path, const uint8_t* rgb, int width, int height) {
  if (!rgb || width <= 0 || height <= 0) return -1;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    std::fprintf(stderr, "can't open %s\n", path.c_str());
    LogCommon("<%s> can't open %s", "WriteJpeg", path.c_str());
    return -1;
  }
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = OnJpegError;
  err.base.emit_message = OnJpegMessage;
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
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb) + static_cast<size_t>(cinfo.next_scanline) * width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // A full disk shows only here: the picture is then not there.
  bool failed = std::ferror(file) != 0;
  failed = (std::fclose(file) != 0) || failed;
  if (failed) {
    std::remove(path.c_str());
    LogCommon("<%s> write failed: %s", "WriteJpeg", path.c_str());
    return -1;
  }
  return 0;
}

bool CaptureScreen(const std::string& pathWithoutExtension, uint32_t window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    LogCommon("<%s> no display", "CaptureScreen");
    return false;
  }
  auto old = XSetErrorHandler(XErrorIgnored);
  // The source rectangle in screen coordinates: the window's, or the whole screen. Like a copy
  // from the screen, it shows what is on the screen there (windows above it included).
  Window root = DefaultRootWindow(display);
  int x = 0, y = 0, w = 0, h = 0;
  XWindowAttributes attrs;
  bool known = false;
  if (window && XGetWindowAttributes(display, static_cast<Window>(window), &attrs)) {
    Window child;
    known = XTranslateCoordinates(display, static_cast<Window>(window), root, 0, 0, &x, &y, &child);
    w = attrs.width;
    h = attrs.height;
  }
  XWindowAttributes rootAttrs;
  XGetWindowAttributes(display, root, &rootAttrs);
  if (!known) {
    if (window) LogCommon("<%s> window 0x%x unknown: whole screen", "CaptureScreen", window);
    x = y = 0;
    w = rootAttrs.width;
    h = rootAttrs.height;
  }
  // The part on the screen is read; the rest of the picture stays black.
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + w, rootAttrs.width), y1 = std::min(y + h, rootAttrs.height);
  XImage* image = nullptr;
  if (w > 0 && h > 0 && x1 > x0 && y1 > y0)
    image = XGetImage(display, root, x0, y0, x1 - x0, y1 - y0, AllPlanes, ZPixmap);
  XSync(display, False);
  XSetErrorHandler(old);
  bool ok = false;
  if (image) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3, 0);
    const bool fast = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 &&
                      image->green_mask == 0xFF00 && image->blue_mask == 0xFF &&
                      image->byte_order == LSBFirst;
    for (int iy = 0; iy < image->height; ++iy) {
      // Rows come top-down from the server, so the picture is upright as is.
      uint8_t* out = &rgb[(static_cast<size_t>(iy + y0 - y) * w + (x0 - x)) * 3];
      if (fast) {
        const uint8_t* in = reinterpret_cast<const uint8_t*>(image->data) +
                            static_cast<size_t>(iy) * image->bytes_per_line;
        for (int ix = 0; ix < image->width; ++ix, in += 4, out += 3) {
          out[0] = in[2];
          out[1] = in[1];
          out[2] = in[0];
        }
      } else {
        for (int ix = 0; ix < image->width; ++ix, out += 3) {
          unsigned long p = XGetPixel(image, ix, iy);
          out[0] = Channel(p, image->red_mask);
          out[1] = Channel(p, image->green_mask);
          out[2] = Channel(p, image->blue_mask);
        }
      }
    }
    XDestroyImage(image);
    ok = WriteJpeg(pathWithoutExtension + ".jpg", rgb.data(), w, h) == 0;
  } else {
    LogCommon("<%s> the screen cannot be read", "CaptureScreen");
  }
  XCloseDisplay(display);
  return ok;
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
  WriteScreenGuard(1);
}
