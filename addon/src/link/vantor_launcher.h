#pragma once
// Starts the device-test program Vantor from the install folder and tells whether it runs.
// A Vantor that ends soon after its start without ever connecting (it cannot open its display,
// its data folder, ...) would be started again at once for ever; each such quick exit doubles
// the pause before the next start (1, 2, 4 ... 60 s), and the reason is logged.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

class VantorLauncher {
 public:
  // A run shorter than this counts as a quick exit.
  static constexpr std::chrono::seconds kQuickExit{10};
  static constexpr std::chrono::seconds kMaxPause{60};

  // `programPath` empty: Vantor in the program folder (the folder of tavrix.node).
  explicit VantorLauncher(std::string programPath = "", std::string processName = "Vantor");
  // Children still running are reaped by the process-wide reaper once they end.
  ~VantorLauncher();
  VantorLauncher(const VantorLauncher&) = delete;
  VantorLauncher& operator=(const VantorLauncher&) = delete;

  static std::string DefaultProgramPath();
  const std::string& ProgramPath() const { return programPath_; }

  // True while a child this launcher started runs, or a process of that executable name (letter
  // case ignored) runs as this user in this login session and pid namespace; other users' and
  // other sessions' processes never count. Ended children are reaped first, and their exits
  // recorded.
  bool IsRunning();
  // How long to wait before the next start, after quick exits; zero when a start may come now.
  std::chrono::milliseconds TimeToNextStart();
  // Starts the program with no arguments in its own folder. A failure is only logged.
  bool Launch();
  // A link client is connected: the children running now are no crash loop.
  void Connected();

 private:
  using Clock = std::chrono::steady_clock;
  struct Child {
    pid_t pid;
    Clock::time_point started;
    bool connected = false;
  };
  void ReapChildren();
  std::string programPath_;
  std::string processName_;
  std::mutex mutex_;
  std::vector<Child> children_;
  int quickExits_ = 0;
  Clock::time_point nextStart_{};
  bool failureLogged_ = false;
};
