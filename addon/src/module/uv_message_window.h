#pragma once
// A message window pumped by a libuv loop (Node's event loop). Posts from any thread wake the
// loop through an async handle; timers run on one loop timer armed for the next due tick. Both
// handles are unreferenced, so the window never keeps the process alive.
// Construct, use and close on the loop's thread.
#include <uv.h>

#include <functional>

#include "platform/message_window.h"

class UvMessageWindow : public platform::MessageWindow {
 public:
  // Messages handled in one turn of the loop before it may run its other callbacks (as many as
  // Node's own thread-safe functions hand over in one turn).
  static constexpr size_t kMessagesPerTurn = 1000;
  // Posts waiting at most; beyond, a post is refused (its payload freed by the poster), so a
  // flood from other threads cannot grow the classroom client without bound.
  static constexpr size_t kMaxQueuedPosts = 10000;

  // Runs one pump inside whatever scope the caller of JavaScript needs (handle and callback
  // scopes); `pump` must be called exactly once.
  using PumpScope = std::function<void(const std::function<void()>& pump)>;

  UvMessageWindow(uv_loop_t* loop, Handler handler, PumpScope scope = nullptr);
  ~UvMessageWindow() override;

  // Loop thread: closes the window and its handles; `closed` runs once libuv released them.
  void CloseHandles(std::function<void()> closed = nullptr);

 protected:
  void Wake() override;

 private:
  static void OnAsync(uv_async_t* handle);
  static void OnTimer(uv_timer_t* handle);
  static void OnClosed(uv_handle_t* handle);
  void RunPump();

  uv_async_t* async_;
  uv_timer_t* timer_;
  PumpScope scope_;
  bool closing_ = false;  // loop thread only
  int pendingCloses_ = 0;
  std::function<void()> closed_;
};
