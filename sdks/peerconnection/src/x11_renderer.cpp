/*
 * Puts 4-byte-per-pixel frames into a window that belongs to someone else, over an xcb connection
 * of its own. Open checks the window and hands back a renderer only once connection, graphics
 * context and even size are settled; Draw then relies on those fixed values for every frame. Draw
 * calls take turns on a mutex, and the destructor closes the connection but leaves the window
 * alone.
 */
#include "x11_renderer.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace peerconnection {

struct X11Renderer::Conn {
  xcb_connection_t* c = nullptr;
  uint32_t window = 0;
  uint32_t gc = 0;
  uint8_t depth = 0;
  size_t maxRequestBytes = 0;
};

std::unique_ptr<X11Renderer> X11Renderer::Open(uint32_t window) {
  const char* display = std::getenv("DISPLAY");
  if (!window || !display || !*display) return nullptr;
  auto conn = std::make_unique<Conn>();
  conn->c = xcb_connect(nullptr, nullptr);
  if (!conn->c || xcb_connection_has_error(conn->c)) {
    if (conn->c) xcb_disconnect(conn->c);
    return nullptr;
  }
  xcb_generic_error_t* err = nullptr;
  auto* geo = xcb_get_geometry_reply(conn->c, xcb_get_geometry(conn->c, window), &err);
  std::unique_ptr<X11Renderer> r;
  if (geo && !err && (geo->depth == 24 || geo->depth == 32) && geo->width >= 2 &&
      geo->height >= 2) {
    r.reset(new X11Renderer());
    conn->window = window;
    conn->depth = geo->depth;
    conn->gc = xcb_generate_id(conn->c);
    xcb_create_gc(conn->c, conn->gc, window, 0, nullptr);
    // The server states its limit in 4-byte units, hence the factor.
    conn->maxRequestBytes = static_cast<size_t>(xcb_get_maximum_request_length(conn->c)) * 4;
    // Clearing the lowest bit rounds odd sizes down: 641 becomes 640. The minimum of 2 checked
    // above keeps the result from reaching 0.
    r->width_ = geo->width & ~1;
    r->height_ = geo->height & ~1;
  }
  free(geo);
  free(err);
  if (!r) {
    // Conn has no destructor that disconnects, so a rejected window must close the connection
    // here.
    xcb_disconnect(conn->c);
    return nullptr;
  }
  r->conn_ = std::move(conn);
  return r;
}

X11Renderer::~X11Renderer() {
  if (!conn_) return;
  xcb_free_gc(conn_->c, conn_->gc);
  xcb_disconnect(conn_->c);
}

void X11Renderer::Draw(const uint8_t* bgrx, int stride) {
  std::lock_guard<std::mutex> g(m_);
  Conn& k = *conn_;
  if (xcb_connection_has_error(k.c)) return;
  // Requests are bounded in size: the frame goes in bands of rows.
  const size_t rowBytes = static_cast<size_t>(width_) * 4;
  // The 64 bytes leave room for the request header. With a 262140-byte limit and a 640-pixel
  // width, 262076 / 2560 gives bands of 102 rows.
  const int rows = std::max<int>(1, static_cast<int>((k.maxRequestBytes - 64) / rowBytes));
  for (int y = 0; y < height_; y += rows) {
    const int n = std::min(rows, height_ - y);
    const uint8_t* src = bgrx + static_cast<size_t>(y) * stride;
    if (static_cast<size_t>(stride) == rowBytes) {
      xcb_put_image(k.c, XCB_IMAGE_FORMAT_Z_PIXMAP, k.window, k.gc, width_, n, 0, y, 0, k.depth,
                    static_cast<uint32_t>(rowBytes * n), src);
    } else {
      // Padded rows can't go as one block, since the server expects them back to back; each row
      // becomes its own request.
      for (int i = 0; i < n; ++i)
        xcb_put_image(k.c, XCB_IMAGE_FORMAT_Z_PIXMAP, k.window, k.gc, width_, 1, 0, y + i, 0,
                      k.depth, static_cast<uint32_t>(rowBytes),
                      src + static_cast<size_t>(i) * stride);
    }
  }
  xcb_flush(k.c);
  // Errors (a window that went away) arrive as events: read and drop them.
  while (xcb_generic_event_t* e = xcb_poll_for_event(k.c)) free(e);
}

}  // namespace peerconnection
