#pragma once
// Draws frames into a native X11 window of the host over a display connection of its own.
// Errors come back as values on that connection, so a window that goes away never ends the
// process (a process-wide error handler would) and stops the drawing instead.
// Drawing runs on a thread of the renderer's own: the caller only hands over the newest frame,
// and a frame not drawn yet is replaced by the next (dropped, never queued), so a slow X server
// never holds up the caller. Pixels go through a shared memory segment where the server offers
// it, as plain image requests otherwise.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class WindowRenderer {
 public:
  // Null without a display, or when there is no such window, or it is not of 24 or 32 bits
  // depth, or it is smaller than 2 x 2.
  static std::unique_ptr<WindowRenderer> Open(uint32_t window);
  // Ends the drawing thread, also while it waits on the server.
  ~WindowRenderer();
  WindowRenderer(const WindowRenderer&) = delete;
  WindowRenderer& operator=(const WindowRenderer&) = delete;

  // The window's size when opened, rounded down to even numbers.
  int width() const { return width_; }
  int height() const { return height_; }

  // One frame of exactly width() x height() BGRx pixels, rows `stride` bytes apart. Copied:
  // the caller's buffer is free on return.
  void Draw(const uint8_t* bgrx, int stride);
  // An I420 frame scaled to the window's size of now. False once the window is found gone (or
  // the display lost); nothing is drawn from then on. Copied like Draw's.
  bool DrawI420(const uint8_t* y, int yStride, const uint8_t* u, int uStride, const uint8_t* v,
                int vStride, int width, int height);
  bool Gone() const;
  // Whether frames go to the server through shared memory.
  bool SharedMemory() const;

  struct Connection;

 private:
  // A frame handed over: BGRx of width() x height(), or I420 planes of its own size.
  struct Frame {
    bool i420 = false;
    int width = 0, height = 0;
    std::vector<uint8_t> data;
  };
  WindowRenderer() = default;
  void Run();
  // Draws one frame; false when the window or the display is gone. Drawing thread only.
  bool Render(const Frame& f);
  // Puts compact 4-byte pixels of `width` x `rows` at the window's top left. Drawing thread only.
  void Put(const uint8_t* pixels, int width, int rows, uint8_t depth);

  std::unique_ptr<Connection> conn_;
  int width_ = 0, height_ = 0;
  mutable std::mutex m_;
  std::condition_variable wake_;
  Frame next_;           // the newest frame not drawn yet, under m_
  bool pending_ = false;  // under m_
  bool stop_ = false;     // under m_
  bool gone_ = false;     // under m_
  std::thread thread_;
};

}  // namespace platform
