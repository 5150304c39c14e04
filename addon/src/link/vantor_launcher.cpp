#include "link/vantor_launcher.h"

#include <algorithm>

#include "services/json_log.h"
#include "platform/child_reaper.h"
#include "platform/folders.h"
#include "platform/process.h"

VantorLauncher::VantorLauncher(std::string programPath, std::string processName)
    : programPath_(programPath.empty() ? DefaultProgramPath() : std::move(programPath)),
      processName_(std::move(processName)) {}

VantorLauncher::~VantorLauncher() {
  ReapChildren();
  std::lock_guard<std::mutex> lock(mutex_);
  for (pid_t pid : children_) platform::ReapWhenEnded(pid);
}

std::string VantorLauncher::DefaultProgramPath() { return platform::ProgramDir() + "Vantor"; }

void VantorLauncher::ReapChildren() {
  std::lock_guard<std::mutex> lock(mutex_);
  children_.erase(std::remove_if(children_.begin(), children_.end(),
                                 [](pid_t pid) { return platform::ReapChild(pid); }),
                  children_.end());
}

bool VantorLauncher::IsRunning() {
  ReapChildren();
  return !platform::FindProcessesByName(processName_, true).empty();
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
  children_.push_back(pid);
  return true;
}
