#pragma once
// Helpers of the window tests: a recording message window and mouse events.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/settings.h"
#include "testing/https_services.h"
#include "testing/temp_dir.h"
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
// Lets the UI thread handle everything already posted to it (window messages included): for
// checking that something did not happen. False when that took longer than `ms`.
inline bool DrainPosted(int ms = 2000) {
  QObject marker;
  bool reached = false;
  QMetaObject::invokeMethod(
      &marker, [&] { reached = true; }, Qt::QueuedConnection);
  return WaitFor([&] { return reached; }, ms);
}

// Sends a message whose payload the window takes; the window must be open.
template <class Message>
LRESULT SendOwned(HWND hwnd, std::unique_ptr<typename Message::Payload> payload,
                  uintptr_t other = 0) {
  const auto [w, l] = Message::Words(payload.release(), other);
  return SendMessage(hwnd, Message::kId, w, l);
}

// A host window that keeps what the controls post to it.
struct RecordingHost {
  struct Message {
    uint32_t msg;
    std::wstring name;
    int value;
  };
  std::vector<Message> messages;
  QtMessageWindow window{[this](uint32_t msg, WPARAM w, LPARAM l) -> LRESULT {
    if (msg == SliderChangedMessage::kId) {
      const auto info = SliderChangedMessage::Take(w, l);
      messages.push_back({msg, info->name, info->value});
    } else if (msg == ComboxClickedMessage::kId) {
      messages.push_back({msg, *ComboxClickedMessage::Take(w, l), 0});
    }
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

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Changes the test's settings file (and reloads it), trusting the test CA for devcloud.
template <class F>
void UpdateTestSettings(F change) {
  Json::Value settings;
  platform::ParseJson(ReadTextFile(getenv("TAVRIX_SETTINGS")), settings);
  settings["caBundle"] = http_testing::TestEnvironment::TestCaDir() + "/ca.pem";
  change(settings);
  std::ofstream(getenv("TAVRIX_SETTINGS")) << platform::ToCompactJson(settings);
  platform::ReloadSettingsForTesting();
}

inline void WriteTextFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// /proc fixtures: a first processor sample at rest, memory with `availMb` available of 8 GiB.
struct SystemFixture {
  testsupport::TempDir dir;
  std::string root = dir.path();
  explicit SystemFixture(uint64_t availMb) {
    WriteTextFile(root + "/proc/stat", "cpu  0 0 0 0 0 0 0 0 0 0\n");
    WriteTextFile(root + "/proc/meminfo", "MemTotal: 8388608 kB\nMemFree: 1 kB\nMemAvailable: " +
                                              std::to_string(availMb * 1024) + " kB\n");
    WriteTextFile(root + "/proc/cpuinfo", "model name\t: Fixture CPU\n");
  }
  // The next sample: `load` percent busy since the one before.
  void SetLoad(int load) {
    busy += load;
    idle += 100 - load;
    WriteTextFile(root + "/proc/stat", "cpu  " + std::to_string(busy) + " 0 0 " +
                                           std::to_string(idle) + " 0 0 0 0 0 0\n");
  }
  int busy = 0, idle = 0;
};
