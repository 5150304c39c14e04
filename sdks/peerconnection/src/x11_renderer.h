#pragma once
// Draws BGRx frames into an X11 window of the host over a connection of its own. XCB reports
// errors as values, so a window that goes away never ends the process (Xlib's default error
// handler would).
#include <cstdint>
#include <memory>
#include <mutex>

namespace peerconnection {

class X11Renderer {
 public:
  // Null when there is no display or no such window (or not one of 24 or 32 bits depth).
  static std::unique_ptr<X11Renderer> Open(uint32_t window);
  ~X11Renderer();
  X11Renderer(const X11Renderer&) = delete;
  X11Renderer& operator=(const X11Renderer&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  // One frame of exactly width() x height() pixels, 4 bytes each, rows `stride` bytes apart.
  void Draw(const uint8_t* bgrx, int stride);

 private:
  X11Renderer() = default;
  struct Conn;
  std::unique_ptr<Conn> conn_;
  int width_ = 0, height_ = 0;
  std::mutex m_;
};

}  // namespace peerconnection
