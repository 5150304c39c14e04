#include "link/vantor_launcher.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/folders.h"
#include "platform/process.h"
#include "services/json_log.h"

VantorLauncher::VantorLauncher(std::string programPath, std::string processName)
    : programPath_(programPath.empty() ? DefaultProgramPath() : std::move(programPath)),
      processName_(std::move(processName)) {}

std::string VantorLauncher::DefaultProgramPath() { return platform::ProgramDir() + "Vantor"; }

void VantorLauncher::ReapChildren() {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  for (auto it = children_.begin(); it != children_.end();) {
    int status = 0;
    const pid_t r = ::waitpid(it->pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno != ECHILD)) {
      ++it;
      continue;
    }
    // Reaped now, or by someone else (ECHILD): either way it has ended.
    char how[48] = "reaped elsewhere";
    if (r == it->pid && WIFEXITED(status))
      snprintf(how, sizeof how, "exit code %d", WEXITSTATUS(status));
    else if (r == it->pid && WIFSIGNALED(status))
      snprintf(how, sizeof how, "signal %d", WTERMSIG(status));
    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(now - it->started);
    if (ran < kQuickExit && !it->connected) {
      ++quickExits_;
      const auto pause =
          std::min<std::chrono::seconds>(std::chrono::seconds(1L << std::min(quickExits_ - 1, 6)),
                                         kMaxPause);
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
  for (Child& child : children_) child.connected = true;
  quickExits_ = 0;
  nextStart_ = {};
}

bool VantorLauncher::IsRunning() {
  ReapChildren();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!children_.empty()) return true;
  }
  return !platform::FindProcessesByName(processName_, true, ::geteuid()).empty();
}

std::chrono::milliseconds VantorLauncher::TimeToNextStart() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(nextStart_ - Clock::now());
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
