#include "platform/window_renderer.h"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace platform {

struct WindowRenderer::Connection {
  xcb_connection_t* c = nullptr;
  uint32_t window = 0;
  uint32_t gc = 0;
  size_t maxRequestBytes = 0;
  std::vector<uint32_t> pixels;  // the scaled I420 frame
  // The shared segment, when the server takes one.
  bool shm = false;
  uint32_t seg = 0;
  uint8_t* shmAddr = nullptr;
  size_t shmSize = 0;
};

namespace {
template <class T>
using Reply = std::unique_ptr<T, decltype(&free)>;

// Errors of earlier requests (a window that went away) arrive as events: none is kept.
void DropEvents(xcb_connection_t* c) {
  while (xcb_generic_event_t* e = xcb_poll_for_event(c)) free(e);
}

// A round trip: the server has handled every earlier request (and read the shared segment)
// when it returns. False when the connection is lost.
bool Sync(xcb_connection_t* c) {
  xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  const bool answered = r != nullptr;
  free(r);
  return answered;
}

void DetachShm(WindowRenderer::Connection& k) {
  if (!k.shmAddr) return;
  xcb_shm_detach(k.c, k.seg);
  shmdt(k.shmAddr);
  k.shmAddr = nullptr;
  k.shmSize = 0;
}

// A segment of `size` bytes attached on both sides, or false (a remote server, another IPC
// namespace, no segments left). The segment is marked for removal at once, so it goes away
// with the last side that detaches, however the process ends.
bool AttachShm(WindowRenderer::Connection& k, size_t size) {
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  const uint32_t seg = xcb_generate_id(k.c);
  xcb_generic_error_t* err =
      xcb_request_check(k.c, xcb_shm_attach_checked(k.c, seg, static_cast<uint32_t>(id), 1));
  shmctl(id, IPC_RMID, nullptr);
  if (err || xcb_connection_has_error(k.c)) {
    free(err);
    shmdt(addr);
    return false;
  }
  k.seg = seg;
  k.shmAddr = static_cast<uint8_t*>(addr);
  k.shmSize = size;
  return true;
}

bool ServerOffersShm(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
  if (!ext || !ext->present) return false;
  Reply<xcb_shm_query_version_reply_t> v(
      xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr), &free);
  return v != nullptr;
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
  conn->gc = xcb_generate_id(conn->c);
  xcb_create_gc(conn->c, conn->gc, window, 0, nullptr);
  conn->maxRequestBytes = static_cast<size_t>(xcb_get_maximum_request_length(conn->c)) * 4;
  r->width_ = geo->width & ~1;
  r->height_ = geo->height & ~1;
  conn->shm = ServerOffersShm(conn->c) &&
              AttachShm(*conn, size_t(geo->width) * geo->height * 4);
  r->conn_ = std::move(conn);
  try {
    r->thread_ = std::thread([raw = r.get()] { raw->Run(); });
  } catch (...) {
    return nullptr;  // no thread to draw on: the destructor only disconnects
  }
  pthread_setname_np(r->thread_.native_handle(), "window-render");
  return r;
}

WindowRenderer::~WindowRenderer() {
  if (!conn_) return;
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    wake_.notify_all();
    // A server that does not answer must not hold the join: ending the reading side wakes a
    // thread waiting on it with a lost connection. The server frees what this client held.
    shutdown(xcb_get_file_descriptor(conn_->c), SHUT_RD);
    thread_.join();
  }
  xcb_disconnect(conn_->c);
  if (conn_->shmAddr) shmdt(conn_->shmAddr);
}

bool WindowRenderer::Gone() const {
  std::lock_guard<std::mutex> g(m_);
  return gone_;
}

bool WindowRenderer::SharedMemory() const {
  std::lock_guard<std::mutex> g(m_);
  return conn_->shm;
}

void WindowRenderer::Draw(const uint8_t* bgrx, int stride) {
  std::lock_guard<std::mutex> g(m_);
  if (gone_ || stop_) return;
  const size_t rowBytes = size_t(width_) * 4;
  next_.i420 = false;
  next_.width = width_;
  next_.height = height_;
  next_.data.resize(rowBytes * height_);
  for (int y = 0; y < height_; ++y)
    std::memcpy(&next_.data[y * rowBytes], bgrx + size_t(y) * stride, rowBytes);
  pending_ = true;
  wake_.notify_one();
}

bool WindowRenderer::DrawI420(const uint8_t* ys, int yStride, const uint8_t* us, int uStride,
                              const uint8_t* vs, int vStride, int width, int height) {
  std::lock_guard<std::mutex> g(m_);
  if (gone_) return false;
  if (width <= 0 || height <= 0 || stop_) return true;
  const size_t cw = size_t(width + 1) / 2, ch = size_t(height + 1) / 2;
  next_.i420 = true;
  next_.width = width;
  next_.height = height;
  next_.data.resize(size_t(width) * height + 2 * cw * ch);
  uint8_t* d = next_.data.data();
  for (int y = 0; y < height; ++y, d += width) std::memcpy(d, ys + size_t(y) * yStride, width);
  for (size_t y = 0; y < ch; ++y, d += cw) std::memcpy(d, us + y * uStride, cw);
  for (size_t y = 0; y < ch; ++y, d += cw) std::memcpy(d, vs + y * vStride, cw);
  pending_ = true;
  wake_.notify_one();
  return true;
}

void WindowRenderer::Run() {
  Frame f;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(m_);
      wake_.wait(g, [this] { return stop_ || pending_; });
      if (stop_) return;
      std::swap(f, next_);  // the buffers go back and forth: no allocation per frame
      pending_ = false;
    }
    if (!Render(f)) {
      std::lock_guard<std::mutex> g(m_);
      gone_ = true;
      return;
    }
  }
}

bool WindowRenderer::Render(const Frame& f) {
  Connection& k = *conn_;
  if (xcb_connection_has_error(k.c)) return false;
  DropEvents(k.c);
  // The window's size of now: a scaled frame follows it when the window is resized.
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_geometry_reply_t> geo(
      xcb_get_geometry_reply(k.c, xcb_get_geometry(k.c, k.window), &err), &free);
  if (err || !geo) {
    free(err);
    return false;  // the window is gone, or the display
  }
  const int w = geo->width, h = geo->height;
  if (w <= 0 || h <= 0 || (geo->depth != 24 && geo->depth != 32)) return true;
  if (!f.i420) {
    Put(f.data.data(), f.width, f.height, geo->depth);
  } else {
    const int width = f.width, height = f.height;
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    const uint8_t* ys = f.data.data();
    const uint8_t* us = ys + size_t(width) * height;
    const uint8_t* vs = us + size_t(cw) * ch;
    k.pixels.resize(size_t(w) * h);
    for (int y = 0; y < h; ++y) {
      const int sy = y * height / h;
      for (int x = 0; x < w; ++x) {
        const int sx = x * width / w;
        const int Y = ys[sy * width + sx] - 16;
        const int U = us[(sy / 2) * cw + sx / 2] - 128;
        const int V = vs[(sy / 2) * cw + sx / 2] - 128;
        const int r = std::clamp((298 * Y + 409 * V + 128) >> 8, 0, 255);
        const int gr = std::clamp((298 * Y - 100 * U - 208 * V + 128) >> 8, 0, 255);
        const int b = std::clamp((298 * Y + 516 * U + 128) >> 8, 0, 255);
        k.pixels[size_t(y) * w + x] = uint32_t(r) << 16 | uint32_t(gr) << 8 | uint32_t(b);
      }
    }
    Put(reinterpret_cast<const uint8_t*>(k.pixels.data()), w, h, geo->depth);
  }
  // Wait until the server has drawn it: the segment is free again, and frames handed meanwhile
  // wait here as one (the newest), never as a queue in the socket.
  return Sync(k.c);
}

void WindowRenderer::Put(const uint8_t* pixels, int width, int rows, uint8_t depth) {
  Connection& k = *conn_;
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  const size_t bytes = rowBytes * rows;
  if (k.shm && bytes > k.shmSize) {
    // The window grew: a larger segment, or plain requests when none can be had.
    DetachShm(k);
    const bool attached = AttachShm(k, bytes);
    std::lock_guard<std::mutex> g(m_);  // SharedMemory() reads the flag
    k.shm = attached;
  }
  if (k.shm) {
    std::memcpy(k.shmAddr, pixels, bytes);
    xcb_shm_put_image(k.c, k.window, k.gc, uint16_t(width), uint16_t(rows), 0, 0, uint16_t(width),
                      uint16_t(rows), 0, 0, depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, k.seg, 0);
    xcb_flush(k.c);
    return;
  }
  // Requests are bounded in size: the frame goes in bands of rows.
  const int band = std::max<int>(
      1, static_cast<int>((k.maxRequestBytes > 64 ? k.maxRequestBytes - 64 : 0) / rowBytes));
  for (int y = 0; y < rows; y += band) {
    const int n = std::min(band, rows - y);
    xcb_put_image(k.c, XCB_IMAGE_FORMAT_Z_PIXMAP, k.window, k.gc, uint16_t(width), uint16_t(n), 0,
                  int16_t(y), 0, depth, static_cast<uint32_t>(rowBytes * n),
                  pixels + static_cast<size_t>(y) * rowBytes);
  }
  xcb_flush(k.c);
}

}  // namespace platform
