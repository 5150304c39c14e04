#include "platform/window_renderer.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace platform {

struct WindowRenderer::Connection {
  xcb_connection_t* c = nullptr;
  uint32_t window = 0;
  uint32_t gc = 0;
  uint8_t depth = 0;
  size_t maxRequestBytes = 0;
  bool gone = false;
  std::vector<uint32_t> pixels;  // the scaled I420 frame
};

namespace {
template <class T>
using Reply = std::unique_ptr<T, decltype(&free)>;

// Errors of earlier requests (a window that went away) arrive as events: none is kept.
void DropEvents(xcb_connection_t* c) {
  while (xcb_generic_event_t* e = xcb_poll_for_event(c)) free(e);
}
}  // namespace

std::unique_ptr<WindowRenderer> WindowRenderer::Open(uint32_t window) {
  const char* display = std::getenv("DISPLAY");
  if (!window || !display || !*display) return nullptr;
  auto conn = std::make_unique<Connection>();
  conn->c = xcb_connect(nullptr, nullptr);
  if (!conn->c || xcb_connection_has_error(conn->c)) {
    if (conn->c) xcb_disconnect(conn->c);
    return nullptr;
  }
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_geometry_reply_t> geo(
      xcb_get_geometry_reply(conn->c, xcb_get_geometry(conn->c, window), &err), &free);
  const bool usable =
      geo && !err && (geo->depth == 24 || geo->depth == 32) && geo->width >= 2 && geo->height >= 2;
  free(err);
  if (!usable) {
    xcb_disconnect(conn->c);
    return nullptr;
  }
  std::unique_ptr<WindowRenderer> r(new WindowRenderer());
  conn->window = window;
  conn->depth = geo->depth;
  conn->gc = xcb_generate_id(conn->c);
  xcb_create_gc(conn->c, conn->gc, window, 0, nullptr);
  conn->maxRequestBytes = static_cast<size_t>(xcb_get_maximum_request_length(conn->c)) * 4;
  r->width_ = geo->width & ~1;
  r->height_ = geo->height & ~1;
  r->conn_ = std::move(conn);
  return r;
}

WindowRenderer::~WindowRenderer() {
  if (!conn_) return;
  xcb_free_gc(conn_->c, conn_->gc);
  xcb_flush(conn_->c);
  xcb_disconnect(conn_->c);
}

bool WindowRenderer::Gone() const {
  std::lock_guard<std::mutex> g(m_);
  return conn_->gone || xcb_connection_has_error(conn_->c);
}

void WindowRenderer::Put(const uint8_t* pixels, int stride, int width, int top, int rows,
                         uint8_t depth) {
  Connection& k = *conn_;
  // Requests are bounded in size: the frame goes in bands of rows.
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  const int band = std::max<int>(
      1, static_cast<int>((k.maxRequestBytes > 64 ? k.maxRequestBytes - 64 : 0) / rowBytes));
  for (int y = 0; y < rows; y += band) {
    const int n = std::min(band, rows - y);
    const uint8_t* src = pixels + static_cast<size_t>(y) * stride;
    if (static_cast<size_t>(stride) == rowBytes) {
      xcb_put_image(k.c, XCB_IMAGE_FORMAT_Z_PIXMAP, k.window, k.gc, uint16_t(width), uint16_t(n), 0,
                    int16_t(top + y), 0, depth, static_cast<uint32_t>(rowBytes * n), src);
    } else {
      for (int i = 0; i < n; ++i)
        xcb_put_image(k.c, XCB_IMAGE_FORMAT_Z_PIXMAP, k.window, k.gc, uint16_t(width), 1, 0,
                      int16_t(top + y + i), 0, depth, static_cast<uint32_t>(rowBytes),
                      src + static_cast<size_t>(i) * stride);
    }
  }
  xcb_flush(k.c);
}

void WindowRenderer::Draw(const uint8_t* bgrx, int stride) {
  std::lock_guard<std::mutex> g(m_);
  if (conn_->gone || xcb_connection_has_error(conn_->c)) return;
  Put(bgrx, stride, width_, 0, height_, conn_->depth);
  DropEvents(conn_->c);
}

bool WindowRenderer::DrawI420(const uint8_t* ys, int yStride, const uint8_t* us, int uStride,
                              const uint8_t* vs, int vStride, int width, int height) {
  std::lock_guard<std::mutex> g(m_);
  Connection& k = *conn_;
  if (k.gone || xcb_connection_has_error(k.c)) return false;
  if (width <= 0 || height <= 0) return true;
  DropEvents(k.c);
  // The window's size of now: the frame follows it when the window is resized.
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_geometry_reply_t> geo(
      xcb_get_geometry_reply(k.c, xcb_get_geometry(k.c, k.window), &err), &free);
  if (err || !geo) {
    free(err);
    k.gone = true;  // the window is gone: stop drawing
    return false;
  }
  const int w = geo->width, h = geo->height;
  if (w <= 0 || h <= 0 || (geo->depth != 24 && geo->depth != 32)) return true;
  k.pixels.resize(size_t(w) * h);
  for (int y = 0; y < h; ++y) {
    const int sy = y * height / h;
    for (int x = 0; x < w; ++x) {
      const int sx = x * width / w;
      const int Y = ys[sy * yStride + sx] - 16;
      const int U = us[(sy / 2) * uStride + sx / 2] - 128;
      const int V = vs[(sy / 2) * vStride + sx / 2] - 128;
      const int r = std::clamp((298 * Y + 409 * V + 128) >> 8, 0, 255);
      const int gr = std::clamp((298 * Y - 100 * U - 208 * V + 128) >> 8, 0, 255);
      const int b = std::clamp((298 * Y + 516 * U + 128) >> 8, 0, 255);
      k.pixels[size_t(y) * w + x] = uint32_t(r) << 16 | uint32_t(gr) << 8 | uint32_t(b);
    }
  }
  Put(reinterpret_cast<const uint8_t*>(k.pixels.data()), w * 4, w, 0, h, geo->depth);
  return true;
}

}  // namespace platform
