/*
 * Runs platform message windows on Qt: a post wakes the owner's event loop, where Run pumps the
 * messages and sets one timer for the next due time. A locked registry of live windows lets the
 * free functions test a handle without touching the memory it points to.
 */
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
    // Removed first, so no other thread can find the window while it closes.
    Registry().erase(this);
  }
  Close();
}

void QtMessageWindow::Wake() {
  // Posts that arrive before Run share one queued call.
  if (wakePending_.exchange(true)) return;
  QMetaObject::invokeMethod(
      &pump_, [this] { Run(); }, Qt::QueuedConnection);
}

void QtMessageWindow::Run() {
  // Cleared before Pump, so a message posted during pumping queues another Run instead of being
  // missed.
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
  // Membership is tested first: a stale pointer is compared, not dereferenced.
  return hwnd && Registry().count(hwnd) && hwnd->IsOpen();
}

bool PostMessage(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam) {
  return PostToLiveWindow(hwnd, msg, wParam, lParam, nullptr);
}

bool PostToLiveWindow(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam,
                      platform::MessageWindow::FreeFn free) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  // The lock is held across Post, so the destructor waits at its erase.
  return hwnd && Registry().count(hwnd) && hwnd->Post(msg, wParam, lParam, free);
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
