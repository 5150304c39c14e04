/*
 * Reads a window's rectangle, or the whole screen, from the X server into a top-down RGB picture
 * with three bytes per pixel. The pixels come from the root window, so whatever covers the window
 * is in the picture too. Each call opens and closes its own display connection.
 */
#include "platform/screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

namespace platform {
namespace {

// Xlib's default handler ends the process on a protocol error, for example when the window id is
// no longer valid.
int XErrorIgnored(Display*, XErrorEvent*) { return 0; }

// Channel value of `pixel` under `mask`, scaled to 8 bits.
inline uint8_t Channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  // For mask 0xF800 the shift is 11 and max is 31, so a field of 31 gives 255 and a field of 16
  // gives 16 * 255 / 31 = 131.
  int shift = __builtin_ctzl(mask);
  unsigned long max = mask >> shift;
  return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

CaptureResult CaptureScreen(uint32_t window, ScreenPicture& out) {
  out = ScreenPicture{};
  Display* display = XOpenDisplay(nullptr);
  if (!display) return CaptureResult::kNoDisplay;
  // The handler is shared by the whole process, so the previous one is put back below.
  auto old = XSetErrorHandler(XErrorIgnored);
  // The source rectangle in screen coordinates: the window's, or the whole screen.
  Window root = DefaultRootWindow(display);
  int x = 0, y = 0, w = 0, h = 0;
  XWindowAttributes attrs;
  bool known = false;
  if (window && XGetWindowAttributes(display, static_cast<Window>(window), &attrs)) {
    Window child;
    // Window attributes give a position relative to the parent; translating the point 0,0 gives it
    // relative to the root. If this fails, the whole screen is taken.
    known = XTranslateCoordinates(display, static_cast<Window>(window), root, 0, 0, &x, &y, &child);
    w = attrs.width;
    h = attrs.height;
  }
  XWindowAttributes rootAttrs;
  XGetWindowAttributes(display, root, &rootAttrs);
  if (!known) {
    out.wholeScreen = true;
    x = y = 0;
    w = rootAttrs.width;
    h = rootAttrs.height;
  }
  // The part on the screen is read; the rest of the picture stays black.
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  // XGetImage fails on a rectangle that leaves the screen. A window 100 wide at x = -10 is read
  // from 0 to 90, and those columns land in the picture from column 10 on.
  const int x1 = std::min(x + w, rootAttrs.width), y1 = std::min(y + h, rootAttrs.height);
  XImage* image = nullptr;
  if (w > 0 && h > 0 && x1 > x0 && y1 > y0)
    image = XGetImage(display, root, x0, y0, x1 - x0, y1 - y0, AllPlanes, ZPixmap);
  // Brings in outstanding errors while the ignoring handler is still installed.
  XSync(display, False);
  XSetErrorHandler(old);
  if (!image) {
    XCloseDisplay(display);
    return CaptureResult::kUnreadable;
  }
  out.width = w;
  out.height = h;
  out.rgb.assign(static_cast<size_t>(w) * h * 3, 0);
  // In this layout the bytes in memory are blue, green, red, unused, so they can be copied without
  // a XGetPixel call per pixel.
  const bool fast = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 &&
                    image->green_mask == 0xFF00 && image->blue_mask == 0xFF &&
                    image->byte_order == LSBFirst;
  for (int iy = 0; iy < image->height; ++iy) {
    // Rows come top-down from the server, so the picture is upright as is.
    uint8_t* px = &out.rgb[(static_cast<size_t>(iy + y0 - y) * w + (x0 - x)) * 3];
    if (fast) {
      const uint8_t* in = reinterpret_cast<const uint8_t*>(image->data) +
                          static_cast<size_t>(iy) * image->bytes_per_line;
      for (int ix = 0; ix < image->width; ++ix, in += 4, px += 3) {
        px[0] = in[2];
        px[1] = in[1];
        px[2] = in[0];
      }
    } else {
      for (int ix = 0; ix < image->width; ++ix, px += 3) {
        unsigned long p = XGetPixel(image, ix, iy);
        px[0] = Channel(p, image->red_mask);
        px[1] = Channel(p, image->green_mask);
        px[2] = Channel(p, image->blue_mask);
      }
    }
  }
  XDestroyImage(image);
  XCloseDisplay(display);
  return CaptureResult::kOk;
}

}  // namespace platform
