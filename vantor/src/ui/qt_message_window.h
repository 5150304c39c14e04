#pragma once
// The Qt side of platform message windows: messages and timers run on the Qt event loop of the
// thread that created the window. HWND is the window's message window; a handle stays valid for
// IsWindow and PostMessage after its window is gone (they just fail).
#include <QObject>
#include <QTimer>
#include <functional>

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
// Posts to a live window; false (and the payload freed through FreeMessagePayload) otherwise.
bool PostMessage(HWND hwnd, uint32_t msg, WPARAM wParam = 0, LPARAM lParam = 0);
LRESULT SendMessage(HWND hwnd, uint32_t msg, WPARAM wParam = 0, LPARAM lParam = 0);
