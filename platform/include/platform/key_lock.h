#pragma once
// The keys that switch away from a full-screen window, held on the X display: while a lock
// lives, its connection grabs them on the root window so they reach no other client. The X
// server drops the grabs when the connection ends, a crash included.
#include <cstdint>
#include <memory>

namespace platform {

// Either Windows key; Escape with Control or Alt; Tab with Alt. `keysym` is an X keysym.
bool IsSwitchKey(unsigned long keysym, bool control, bool alt);

class SwitchKeyLock {
 public:
  // A connection of its own to the display; null without one.
  static std::unique_ptr<SwitchKeyLock> Open();
  // Lets go of the keys, drops their swallowed events and closes the connection.
  ~SwitchKeyLock();
  SwitchKeyLock(const SwitchKeyLock&) = delete;
  SwitchKeyLock& operator=(const SwitchKeyLock&) = delete;

  // Maps and raises a window; a window that does not exist is no error.
  void Raise(uint32_t window);
  // Grabs the switching keys, with Caps Lock and Num Lock in any state.
  void Grab();

  struct Connection;

 private:
  SwitchKeyLock() = default;
  std::unique_ptr<Connection> conn_;
};

}  // namespace platform
