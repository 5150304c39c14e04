#pragma once
// The window system behind the video windows (X11, or records only without a display) and the
// process's one slot for it, with the lock that guards the slot. Private to the video windows and
// their test controls.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio_channel.h"

namespace video_windows {

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // A new hidden window without owner; 0 on failure.
  NativeWindow Create(const std::string& className, uint32_t uid);
  virtual void Place(NativeWindow w, int32_t x, int32_t y, int32_t cx, int32_t cy,
                     NativeWindow above) = 0;
  // Shown: owned by `owner` (0: none) and stacked above it; hidden: no owner, withdrawn.
  virtual void Show(NativeWindow w, NativeWindow owner, bool show) = 0;
  void Destroy(NativeWindow w);
  virtual int Fd() { return -1; }
  // JavaScript thread: handles every queued event.
  virtual void ProcessEvents() {}
  virtual void Close() {}
  // Called when events wait in the client's queue that the descriptor will not announce. Given
  // once, before the system is shared.
  void SetWake(std::function<void()> wake) { wake_ = std::move(wake); }

  // A left-button press; two of them on one window within the interval make a double click.
  void Click(NativeWindow w, int32_t rootX, int32_t rootY, uint32_t timeMs);

 protected:
  virtual NativeWindow DoCreate(const std::string& className) = 0;
  virtual void DoDestroy(NativeWindow w) = 0;
  virtual uint32_t DoubleClickMs() const;
  void Wake() {
    if (wake_) wake_();
  }

 private:
  std::function<void()> wake_;  // set before the system is shared, then read only
  std::mutex clickMutex_;
  std::map<NativeWindow, uint32_t> uids_;  // guarded by clickMutex_
  NativeWindow lastWindow_ = 0;            // guarded by clickMutex_
  uint32_t lastTime_ = 0;                  // guarded by clickMutex_
  int32_t lastX_ = 0, lastY_ = 0;          // guarded by clickMutex_
};

// The window system in use and what opening one needs.
struct SystemSlot {
  std::mutex mu;
  std::unique_ptr<WindowSystem> system;  // guarded by mu; opened on first use
  // Told the connection's descriptor once, when a display opens; handed to the system at its
  // opening. Both guarded by mu.
  std::function<void(int)> watch;
  std::function<void()> wake;
  // Guarded by mu; set by tests only: "" no display, else a display name. Unset: $DISPLAY.
  std::optional<std::string> displayName;
  // Guarded by mu; tests only: systems they replaced stay allocated, since another thread may
  // still hold a reference.
  std::vector<std::unique_ptr<WindowSystem>> retired;
  // The number in the next window class name "qv<n>". Atomic on its own: windows are made on
  // any thread, and it never goes back, also not for tests.
  std::atomic<uint32_t> classCounter{0};
};
SystemSlot& Slot();

// The window system in use (opened on first use).
WindowSystem& System();

}  // namespace video_windows
