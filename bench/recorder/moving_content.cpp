// Fills the X screen with a window whose content changes every 40 ms, until it is ended.
#include <X11/Xlib.h>
#include <unistd.h>

#include <csignal>

static volatile std::sig_atomic_t g_stop = 0;

int main() {
  // The handler only sets a flag, so the loop finishes its current step and the display is closed
  // normally.
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  int screen = DefaultScreen(d);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  Window win =
      XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, w, h, 0, 0, BlackPixel(d, screen));
  XMapWindow(d, win);
  GC gc = XCreateGC(d, win, 0, nullptr);
  unsigned long t = 0;
  while (!g_stop) {
    for (int i = 0; i < 24; ++i) {
      XSetForeground(d, gc, (t * 2654435761u + i * 40503u) & 0xffffff);
      // Each step moves every rectangle 7 pixels right and 5 down, wrapping at the screen's edges;
      // at t = 0, rectangle 1 starts at (97, 61).
      int x = static_cast<int>((t * 7 + i * 97) % w), y = static_cast<int>((t * 5 + i * 61) % h);
      XFillRectangle(d, win, gc, x, y, 160 + i * 8, 90 + i * 5);
    }
    // Xlib buffers requests, so without this the drawing could reach the server late.
    XFlush(d);
    ++t;
    usleep(40000);
  }
  XCloseDisplay(d);
  return 0;
}
