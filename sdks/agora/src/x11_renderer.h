#pragma once
// Draws I420 frames into a native X11 window, scaled to the window's size. Its own connection
// to the display: errors (a window that is gone) come back as replies, not through a handler
// that the rest of the process shares.
#include <cstdint>
#include <vector>

#include "agora/agora_rtc_engine.h"

struct xcb_connection_t;

namespace agora_sdk {

class X11Renderer {
 public:
  explicit X11Renderer(uint32_t window);
  ~X11Renderer();
  X11Renderer(const X11Renderer&) = delete;
  X11Renderer& operator=(const X11Renderer&) = delete;
  // False without a display, or once the window is gone.
  bool Ok() const { return conn_ != nullptr && window_ != 0; }
  void Draw(const agora::media::VideoFrame& frame);
  int Drawn() const { return drawn_; }

 private:
  xcb_connection_t* conn_ = nullptr;
  uint32_t window_ = 0;
  uint32_t gc_ = 0;
  uint32_t maxRequestBytes_ = 0;
  std::vector<uint32_t> pixels_;
  int drawn_ = 0;
};

}  // namespace agora_sdk
