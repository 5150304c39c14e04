#pragma once
// The Qt side of platform message windows: messages and timers run on the Qt event loop of the
// thread that created the window. HWND is the window's message window; a handle stays valid for
// IsWindow and PostMessage after its window is gone (they just fail).
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

#include "platform/message_window.h"

using HWND = platform::MessageWindow*;
using platform::LPARAM;
using platform::LRESULT;
using platform::WPARAM;

class QtMessageWindow : public platform::MessageWindow {
 public:
  explicit QtMessageWindow(Handler handler);
  ~QtMessageWindow() override;

 protected:
  void Wake() override;

 private:
  void Run();
  QObject pump_;
  QTimer timer_;
  std::atomic<bool> wakePending_{false};
};

// True while the window behind the handle is open.
bool IsWindow(HWND hwnd);
// Posts a message that owns nothing to a live window; false otherwise.
bool PostMessage(HWND hwnd, uint32_t msg, WPARAM wParam = 0, LPARAM lParam = 0);
// Posts to a live window with the deleter of a payload; false when the window is gone (the
// payload is still the caller's).
bool PostToLiveWindow(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam,
                      platform::MessageWindow::FreeFn free);
// Posts a platform::OwnedMessage: a window already gone frees the payload.
template <class Message>
bool PostMessage(HWND hwnd, std::unique_ptr<typename Message::Payload> payload,
                 uintptr_t other = 0) {
  return Message::PostVia(
      [hwnd](uint32_t msg, WPARAM w, LPARAM l, platform::MessageWindow::FreeFn free) {
        return PostToLiveWindow(hwnd, msg, w, l, free);
      },
      std::move(payload), other);
}
LRESULT SendMessage(HWND hwnd, uint32_t msg, WPARAM wParam = 0, LPARAM lParam = 0);
