#pragma once
// Helpers of the window tests: a recording message window and mouse events.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QWidget>
#include <string>
#include <vector>

#include "ui/qt_message_window.h"
#include "ui/window_messages.h"

std::string TestDataRoot();

// Runs the Qt loop until `done` or `ms` ran out; true when done.
template <class F>
bool WaitFor(F done, int ms = 2000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}
inline void Spin(int ms) {
  WaitFor([] { return false; }, ms);
}

// A host window that keeps what the controls post to it.
struct RecordingHost {
  struct Message {
    uint32_t msg;
    std::wstring name;
    int value;
  };
  std::vector<Message> messages;
  QtMessageWindow window{[this](uint32_t msg, WPARAM w, LPARAM) -> LRESULT {
    if (msg == WM_SLIDER_CHANGED) {
      auto* info = reinterpret_cast<_SliderInfo*>(w);
      messages.push_back({msg, info->name, info->value});
    } else if (msg == WM_COMBOX_CLICKED) {
      messages.push_back({msg, *reinterpret_cast<std::wstring*>(w), 0});
    }
    FreeMessagePayload(msg, w, 0);
    return 0;
  }};
  HWND hwnd() { return &window; }
};

inline void SendMouse(QWidget* w, QEvent::Type type, int x,
                      Qt::MouseButton button = Qt::LeftButton) {
  QPointF local(x, w->height() / 2.0);
  Qt::MouseButtons buttons =
      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
  if (type == QEvent::MouseMove && button == Qt::NoButton) buttons = Qt::NoButton;
  QMouseEvent e(type, local, w->mapToGlobal(local),
                type == QEvent::MouseMove ? Qt::NoButton : button, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &e);
}
