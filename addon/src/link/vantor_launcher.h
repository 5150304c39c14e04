#pragma once
// Starts the device-test program Vantor from the install folder and tells whether it runs.
#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

class VantorLauncher {
 public:
  // `programPath` empty: Vantor in the program folder (the folder of tavrix.node).
  explicit VantorLauncher(std::string programPath = "", std::string processName = "Vantor");
  // Children still running are reaped by the process-wide reaper once they end.
  ~VantorLauncher();
  VantorLauncher(const VantorLauncher&) = delete;
  VantorLauncher& operator=(const VantorLauncher&) = delete;

  static std::string DefaultProgramPath();
  const std::string& ProgramPath() const { return programPath_; }

  // True when a process of that executable name runs, letter case ignored. Children this
  // launcher started and that have ended are reaped first, so they never count.
  bool IsRunning();
  // Starts the program with no arguments in its own folder. A failure is only logged.
  bool Launch();

 private:
  void ReapChildren();
  std::string programPath_;
  std::string processName_;
  std::mutex mutex_;
  std::vector<pid_t> children_;
  bool failureLogged_ = false;
};
