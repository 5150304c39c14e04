/*
 * Converts I420 frames to RGB at the window's current size and sends them over a private xcb
 * connection. The constructor connects, Draw asks for the geometry, fills one reused pixel buffer
 * and sends it in bands, and the destructor disconnects. A failed geometry request ends drawing
 * for good.
 */
#include "x11_renderer.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace agora_sdk {

X11Renderer::X11Renderer(uint32_t window) {
  const char* display = std::getenv("DISPLAY");
  // Leaves conn_ null, which makes Ok() false and Draw a no-op.
  if (!window || !display || !*display) return;
  conn_ = xcb_connect(nullptr, nullptr);
  if (!conn_ || xcb_connection_has_error(conn_)) {
    // xcb_connect returns an object even when it fails, and that object still has to be freed.
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
    return;
  }
  window_ = window;
  // xcb gives the limit in units of four bytes.
  maxRequestBytes_ = xcb_get_maximum_request_length(conn_) * 4;
}

X11Renderer::~X11Renderer() {
  if (!conn_) return;
  if (gc_) xcb_free_gc(conn_, gc_);
  xcb_flush(conn_);
  xcb_disconnect(conn_);
}

void X11Renderer::Draw(const agora::media::VideoFrame& f) {
  if (!Ok() || f.type != 0 || f.width <= 0 || f.height <= 0) return;
  // Errors of earlier requests arrive as events: none is kept.
  while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) free(e);
  xcb_generic_error_t* err = nullptr;
  std::unique_ptr<xcb_get_geometry_reply_t, decltype(&free)> geo(
      xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window_), &err), &free);
  if (err || !geo) {
    free(err);
    window_ = 0;  // the window is gone: stop drawing
    return;
  }
  const int w = geo->width, h = geo->height;
  if (w <= 0 || h <= 0 || (geo->depth != 24 && geo->depth != 32)) return;
  if (!gc_) {
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, window_, 0, nullptr);
  }
  pixels_.resize(size_t(w) * h);
  const auto* ys = static_cast<const uint8_t*>(f.yBuffer);
  const auto* us = static_cast<const uint8_t*>(f.uBuffer);
  const auto* vs = static_cast<const uint8_t*>(f.vBuffer);
  for (int y = 0; y < h; ++y) {
    // Takes the nearest source row without blending: row 60 of a 120-row window reads row 120 of a
    // 240-row frame.
    const int sy = y * f.height / h;
    for (int x = 0; x < w; ++x) {
      const int sx = x * f.width / w;
      const int Y = ys[sy * f.yStride + sx] - 16;
      const int U = us[(sy / 2) * f.uStride + sx / 2] - 128;
      const int V = vs[(sy / 2) * f.vStride + sx / 2] - 128;
      // Limited-range BT.601 in fixed point, scaled by 256, with 128 added for rounding. White, Y
      // 235 with neutral chroma, gives (298 * 219 + 128) >> 8 = 255.
      const int r = std::clamp((298 * Y + 409 * V + 128) >> 8, 0, 255);
      const int g = std::clamp((298 * Y - 100 * U - 208 * V + 128) >> 8, 0, 255);
      const int b = std::clamp((298 * Y + 516 * U + 128) >> 8, 0, 255);
      pixels_[size_t(y) * w + x] = uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
    }
  }
  // Large windows go in bands that fit one request.
  const uint32_t rowBytes = uint32_t(w) * 4;
  // Keeps 64 bytes for the request's header. A limit of 262140 bytes and a width of 640 give
  // 262076 / 2560 = 102 rows.
  int band = std::max<int>(1, int((maxRequestBytes_ > 64 ? maxRequestBytes_ - 64 : 0) / rowBytes));
  for (int y = 0; y < h; y += band) {
    const int rows = std::min(band, h - y);
    xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, uint16_t(w), uint16_t(rows), 0,
                  int16_t(y), 0, geo->depth, rowBytes * rows,
                  reinterpret_cast<const uint8_t*>(pixels_.data() + size_t(y) * w));
  }
  xcb_flush(conn_);
  ++drawn_;
}

}  // namespace agora_sdk
