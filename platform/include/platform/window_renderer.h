#pragma once
// Draws frames into a native X11 window of the host over a display connection of its own.
// Errors come back as values on that connection, so a window that goes away never ends the
// process (a process-wide error handler would) and stops the drawing instead.
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform {

class WindowRenderer {
 public:
  // Null without a display, or when there is no such window, or it is not of 24 or 32 bits
  // depth, or it is smaller than 2 x 2.
  static std::unique_ptr<WindowRenderer> Open(uint32_t window);
  ~WindowRenderer();
  WindowRenderer(const WindowRenderer&) = delete;
  WindowRenderer& operator=(const WindowRenderer&) = delete;

  // The window's size when opened, rounded down to even numbers.
  int width() const { return width_; }
  int height() const { return height_; }

  // One frame of exactly width() x height() BGRx pixels, rows `stride` bytes apart.
  void Draw(const uint8_t* bgrx, int stride);
  // An I420 frame scaled to the window's size of now. False once the window is gone; nothing
  // is drawn from then on.
  bool DrawI420(const uint8_t* y, int yStride, const uint8_t* u, int uStride, const uint8_t* v,
                int vStride, int width, int height);
  bool Gone() const;

  struct Connection;

 private:
  WindowRenderer() = default;
  // Puts `rows` rows of 4-byte pixels at `top`, in bands that fit one request. m_ held.
  void Put(const uint8_t* pixels, int stride, int width, int top, int rows, uint8_t depth);

  std::unique_ptr<Connection> conn_;
  int width_ = 0, height_ = 0;
  mutable std::mutex m_;
};

}  // namespace platform
