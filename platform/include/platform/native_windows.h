#pragma once
// Top-level windows of our own on an X display: borderless, of one background colour, placed in
// screen coordinates and, when shown, owned by (transient for and stacked above) another
// window. One connection; every call on it may come from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class NativeWindows {
 public:
  struct Options {
    uint8_t red = 0, green = 0, blue = 0;  // the windows' background
    // Events wait in the connection's queue that its descriptor will not announce (a round
    // trip read them); called with the connection's lock held.
    std::function<void()> queued;
    // An error of a request on this connection (the display's text for it, the request's
    // code, the resource it named); the connection goes on. Errors of other connections in
    // the process go to the handler that was there before.
    std::function<void(const std::string& text, int request, unsigned long resource)> error;
  };
  // Null when the display cannot be opened.
  static std::unique_ptr<NativeWindows> Open(const std::string& displayName, Options options);
  ~NativeWindows();
  NativeWindows(const NativeWindows&) = delete;
  NativeWindows& operator=(const NativeWindows&) = delete;

  // A new hidden window without owner, its WM_CLASS `className`; 0 on failure.
  uint32_t Create(const std::string& className);
  void Destroy(uint32_t window);
  // Moves and sizes the window (at least 1 x 1), then shows it above `above`, owned by it.
  void Place(uint32_t window, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t above);
  // Shown: owned by `owner` (0: none) and stacked above it; hidden: no owner, withdrawn.
  void Show(uint32_t window, uint32_t owner, bool show);

  // The connection's descriptor, -1 once closed.
  int Fd();
  struct Event {
    enum Kind { kLeftPress, kDestroyed } kind;
    uint32_t window;
    int32_t rootX, rootY;  // a press's place on the screen
    uint32_t timeMs;       // a press's server time
  };
  // Every queued event that concerns our windows, in order.
  std::vector<Event> TakeEvents();
  // A number from the display's resources ("<program>.<option>"); 0 when not set.
  int Resource(const char* program, const char* option);
  // Closes the connection; later calls do nothing.
  void Close();

  struct Connection;

 private:
  NativeWindows() = default;
  void ShowLocked(uint32_t window, uint32_t owner, bool show);
  void AfterRequestsLocked();

  std::mutex mutex_;  // every call on the connection
  std::unique_ptr<Connection> conn_;
  std::function<void()> queued_;
};

}  // namespace platform
