#pragma once
// The state behind the bridge window, grouped by who uses it and what guards it. One instance
// lives for the process (bridge::State()); the functions of bridge_window.h are its interface.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge_window.h"

namespace bridge {

// Registered window messages, and the one the writing pad uses.
struct MessageRegistry {
  std::mutex mu;
  std::map<std::wstring, uint32_t> ids;  // guarded by mu
  std::atomic<uint32_t> writingPad{0};   // atomic: read by the handler for every message
};

// The window itself. Posters read `window` without a lock; the rest changes on the owner thread
// (the JavaScript thread) or at shutdown.
struct WindowSlot {
  std::atomic<platform::MessageWindow*> window{nullptr};  // atomic: set once made, null once closed
  std::mutex mu;
  WindowFactory factory;                           // guarded by mu
  std::unique_ptr<platform::MessageWindow> owner;  // guarded by mu; what `window` points to
  // Windows closed for an earlier owner (an ended worker's environment): a poster that read the
  // pointer just before the close may still call them, so they stay until the process ends.
  std::vector<std::unique_ptr<platform::MessageWindow>> retired;  // guarded by mu
};

// Hooks the handler calls on the window's thread. Installed before the window's thread runs or
// on it (the JavaScript thread is both), so the window's thread guards them: no lock.
struct WindowThreadHooks {
  std::function<void(const std::string&)> jsSink;    // window's thread
  std::function<void(const std::string&)> keyPoint;  // window's thread
  std::function<void()> writingPadReload;            // window's thread
  std::function<void(uint32_t)> timerObserver;       // window's thread
};

// Key points that will never be handled: dropped on any thread (a refused post, the close).
class DroppedKeyPoints {
 public:
  void SetHandler(std::function<void(const std::string&)> handler);
  // Hands `text` to the handler (called without the lock) while caching is on.
  void Drop(const std::string& text);
  std::atomic<bool> caching{true};  // atomic: off once the addon has shut down

 private:
  std::mutex mu_;
  std::shared_ptr<const std::function<void(const std::string&)>> handler_;  // guarded by mu_
};

struct BridgeState {
  MessageRegistry registry;
  WindowSlot slot;
  WindowThreadHooks hooks;
  DroppedKeyPoints dropped;
};
BridgeState& State();

}  // namespace bridge
