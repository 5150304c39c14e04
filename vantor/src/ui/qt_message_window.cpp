#include "qt_message_window.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <mutex>
#include <set>

#include "window_messages.h"

namespace {
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::set<platform::MessageWindow*>& Registry() {
  static std::set<platform::MessageWindow*> s;
  return s;
}
}  // namespace

QtMessageWindow::QtMessageWindow(Handler handler) : MessageWindow(std::move(handler)) {
  BindOwnerThread();
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, &pump_, [this] { Run(); });
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().insert(this);
}

QtMessageWindow::~QtMessageWindow() {
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().erase(this);
  }
  Close();
}

void QtMessageWindow::Wake() {
  if (wakePending_.exchange(true)) return;
  QMetaObject::invokeMethod(
      &pump_, [this] { Run(); }, Qt::QueuedConnection);
}

void QtMessageWindow::Run() {
  wakePending_ = false;
  auto next = Pump();
  if (!IsOpen()) return;
  if (next) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    timer_.start(static_cast<int>(std::max<long long>(0, wait)));
  } else {
    timer_.stop();
  }
}

bool IsWindow(HWND hwnd) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  return hwnd && Registry().count(hwnd) && hwnd->IsOpen();
}

bool PostMessage(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam) {
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    if (hwnd && Registry().count(hwnd) &&
        hwnd->Post(msg, wParam, lParam,
                   [msg](WPARAM w, LPARAM l) { FreeMessagePayload(msg, w, l); }))
      return true;
  }
  FreeMessagePayload(msg, wParam, lParam);
  return false;
}

LRESULT SendMessage(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam) {
  platform::MessageWindow* target = nullptr;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    if (hwnd && Registry().count(hwnd)) target = hwnd;
  }
  // A send blocks; the registry lock is not held across it. The caller keeps the window alive.
  return target ? target->Send(msg, wParam, lParam) : 0;
}

void FreeMessagePayload(uint32_t msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_SLIDER_CHANGED:
      delete reinterpret_cast<_SliderInfo*>(w);
      break;
    case WM_IOCP_RECV_MSG:
    case WM_NETWORK_IP:
      delete reinterpret_cast<std::string*>(w);
      break;
    case WM_COMBOX_CLICKED:
      delete reinterpret_cast<std::wstring*>(w);
      break;
    case WM_UPLOAD_PROGRESS:
    case WM_UPLOAD_FILE_INFO:
      delete reinterpret_cast<_UploadFileInfo*>(w);
      break;
    case WM_NETWORK_INFO:
      delete reinterpret_cast<_NetWorkInfo*>(w);
      break;
    case WM_DEVICECHANGE:
      delete reinterpret_cast<DeviceInterfaceRecord*>(l);
      break;
    case WM_AGORA_VOLUME_INDICATION:
    case WM_AGORA_LASTMILE_QUALITY:
    case WM_AGORA_AUDIO_DEVICE_CHANGED:
      FreeAgoraPayload(msg, w);
      break;
    default:
      break;
  }
}
