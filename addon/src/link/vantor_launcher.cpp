/*
 * Starts Vantor and tracks the children it started, to tell whether one runs and how long to hold
 * off after failed runs. IsRunning polls the children, and that poll alone removes ended ones and
 * sets the pause that TimeToNextStart reads. Launch does not check either, so its caller must ask
 * both first.
 */
#include "link/vantor_launcher.h"

#include <algorithm>
#include <cstdio>

#include "platform/child_reaper.h"
#include "platform/child_status.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "services/json_log.h"

VantorLauncher::VantorLauncher(std::string programPath, std::string processName)
    : programPath_(programPath.empty() ? DefaultProgramPath() : std::move(programPath)),
      processName_(std::move(processName)) {}

VantorLauncher::~VantorLauncher() {
  ReapChildren();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Child& child : children_) platform::ReapWhenEnded(child.pid);
}

std::string VantorLauncher::DefaultProgramPath() { return platform::ProgramDir() + "Vantor"; }

void VantorLauncher::ReapChildren() {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  for (auto it = children_.begin(); it != children_.end();) {
    const platform::ChildStatus status = platform::PollChild(it->pid);
    if (!status.ended) {
      ++it;
      continue;
    }
    const char* how = status.how.c_str();
    // Measured up to this poll, not the exit itself: a child that ended after 9 s but is polled at
    // 11 s is no quick exit.
    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(now - it->started);
    if (ran < kQuickExit && !it->connected) {
      ++quickExits_;
      // The first quick exit gives 1 << 0 = 1 s, the fourth 8 s; from the seventh on 1 << 6 = 64
      // is cut to 60 s. Capping the shift keeps it in range however high the count goes.
      const auto pause = std::min<std::chrono::seconds>(
          std::chrono::seconds(1L << std::min(quickExits_ - 1, 6)), kMaxPause);
      nextStart_ = now + pause;
      LogCommon("Vantor pid:%d ended after %lld ms (%s); next start in %lld s",
                static_cast<int>(it->pid), static_cast<long long>(ran.count()), how,
                static_cast<long long>(pause.count()));
    } else {
      quickExits_ = 0;
      nextStart_ = {};
      LogCommon("Vantor pid:%d ended (%s)", static_cast<int>(it->pid), how);
    }
    it = children_.erase(it);
  }
}

void VantorLauncher::Connected() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The call names no process, so every tracked child is marked; its exit then resets the pause,
  // however short the run.
  for (Child& child : children_) child.connected = true;
  quickExits_ = 0;
  nextStart_ = {};
}

bool VantorLauncher::IsRunning() {
  // Must come before the lock below, as ReapChildren takes the same non-recursive mutex.
  ReapChildren();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!children_.empty()) return true;
  }
  return !platform::FindScopedProcessesByName(processName_, true).empty();
}

std::chrono::milliseconds VantorLauncher::TimeToNextStart() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(nextStart_ - Clock::now());
  // A start time already past, or never set, gives a negative rest, which becomes zero.
  return std::max(left, std::chrono::milliseconds(0));
}

bool VantorLauncher::Launch() {
  const size_t slash = programPath_.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : programPath_.substr(0, slash + 1);
  const pid_t pid = platform::SpawnProcess(programPath_, {}, folder);
  if (pid < 0) {
    // Retried every second by the watchdog: say it once until a start succeeds.
    if (!failureLogged_) LogCommon("start Vantor failed::%s", programPath_.c_str());
    failureLogged_ = true;
    return false;
  }
  failureLogged_ = false;
  LogCommon("start Vantor::%s pid:%d", programPath_.c_str(), static_cast<int>(pid));
  std::lock_guard<std::mutex> lock(mutex_);
  children_.push_back(Child{pid, Clock::now()});
  return true;
}
