#include "simple_timer.h"

#include <algorithm>
#include <chrono>

#include "log_mgr.h"

namespace qvrtc {

void SimpleTimer::Enable() {
  std::lock_guard<std::mutex> g(m_);
  enabled_ = true;
}

void SimpleTimer::SetTimer(SimpleTimerHandler* handler, int intervalMs) {
  std::lock_guard<std::mutex> g(m_);
  if (!enabled_) {
    QVLOG_INFO("%s - No need to start the timer.", "SimpleTimer::SetTimer");
    return;
  }
  StopThread();
  if (thread_) return;  // called from inside its own tick: no restart from there
  {
    std::lock_guard<std::mutex> w(waitMutex_);
    stop_ = false;
  }
  const int period = std::max(intervalMs, kMinIntervalMs);
  thread_ = std::make_shared<std::thread>([this, handler, period] { Run(handler, period); });
}

void SimpleTimer::KillTimer() {
  std::lock_guard<std::mutex> g(m_);
  enabled_ = false;
  if (!thread_) {
    std::lock_guard<std::mutex> w(waitMutex_);
    stop_ = true;
    return;
  }
  QVLOG_INFO("[THREAD] %s Begin", "SimpleTimer::KillTimer");
  StopThread();
  QVLOG_INFO("[THREAD] %s End", "SimpleTimer::KillTimer");
}

// Under m_.
void SimpleTimer::StopThread() {
  {
    std::lock_guard<std::mutex> w(waitMutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (!thread_) return;
  // The handler never kills its own timer; were it to, the thread is joined by the next
  // SetTimer or KillTimer from elsewhere, or by the destructor.
  if (thread_->get_id() == std::this_thread::get_id()) return;
  thread_->join();
  thread_.reset();
}

bool SimpleTimer::Pause(int ms) {
  std::unique_lock<std::mutex> l(waitMutex_);
  return !cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return stop_; });
}

bool SimpleTimer::Stopping() const {
  std::lock_guard<std::mutex> l(waitMutex_);
  return stop_;
}

void SimpleTimer::Run(SimpleTimerHandler* handler, int intervalMs) {
  for (;;) {
    // Each tick is due one interval after the previous one ended.
    if (!Pause(intervalMs)) return;
    if (handler) handler->onTimer();
  }
}

}  // namespace qvrtc
