#pragma once
// A periodic timer on a thread of its own: calls its handler's onTimer once per interval until
// killed. The handler may pause inside onTimer through Pause, which ends at once on a kill.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace qvrtc {

class SimpleTimerHandler {
 public:
  virtual void onTimer() = 0;

 protected:
  ~SimpleTimerHandler() = default;
};

class SimpleTimer {
 public:
  // Periods shorter than this are stretched to it, so an interval of 0 cannot spin.
  static constexpr int kMinIntervalMs = 100;

  ~SimpleTimer() { KillTimer(); }
  void Enable();
  // Starts (or restarts) the ticks; does nothing while disabled.
  void SetTimer(SimpleTimerHandler* handler, int intervalMs);
  // Stops the ticks and waits for the thread. A tick that is waiting ends without calling the
  // handler; one inside the handler finishes first (its Pause calls return false at once).
  void KillTimer();
  // Waits `ms` on the timer's own thread; false when the timer was killed meanwhile.
  bool Pause(int ms);
  bool Stopping() const;
  bool Running() const {
    std::lock_guard<std::mutex> g(m_);
    return thread_ != nullptr;
  }

 private:
  void Run(SimpleTimerHandler* handler, int intervalMs);
  void StopThread();

  mutable std::mutex m_;  // SetTimer and KillTimer
  std::shared_ptr<std::thread> thread_;
  bool enabled_ = false;
  // The stop flag and the waits of the ticks: a lock of their own, because m_ is held while
  // the thread is joined.
  mutable std::mutex waitMutex_;
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace qvrtc
