#pragma once
// The real Vantor program started by a test: a child process with its own data folder and
// settings file, its log, and bounded waits for its start-up and its end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/polling.h"
#include "testing/temp_dir.h"

namespace vantortest {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int status = 0;
  bool ended = false;
  Child() = default;
  explicit Child(pid_t p) : pid(p) {}
  Child(Child&& o) noexcept : pid(o.pid), status(o.status), ended(o.ended) { o.pid = -1; }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid, o.pid);
    std::swap(status, o.status);
    std::swap(ended, o.ended);
    return *this;
  }
  // Waits up to `limit` for the end; true when it ended.
  bool Wait(std::chrono::milliseconds limit) {
    return ended || testsupport::Eventually(
                        [&] { return ended = waitpid(pid, &status, WNOHANG) == pid; }, limit);
  }
  int ExitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  ~Child() {
    if (pid > 0 && !ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
};

// Starts `path` with `args`; `env` entries are added to this process's environment.
inline pid_t Spawn(const std::string& path, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

class ProgramFixture : public testing::Test {
 protected:
  // `program`: a copy of the program to run from another folder (its libraries stay where
  // they were built).
  Child StartVantor(const std::string& program = VANTOR_BIN) {
    static std::vector<std::string> env;  // putenv keeps pointers into these in the child only
    env = {"APPDATA=" + root_.string(), "TAVRIX_SETTINGS=" + (root_ / "settings.json").string(),
           "QT_QPA_PLATFORM=offscreen",
           "LD_LIBRARY_PATH=" + fs::path(VANTOR_BIN).parent_path().string()};
    return Child(Spawn(program, {}, env));
  }
  std::string Log() {
    std::ifstream in(root_ / "TavrixData/log/QvDevice.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The window is built (hidden) once its start-up has written device.ini. The bound is only
  // a "didn't hang" limit: a loaded machine can take many seconds to start Qt.
  bool WaitReady(Child& vantor) {
    bool ready = false;
    testsupport::Eventually(
        [&] {
          ready = Log().find("<CMainDlg::OnInitDialog>:WriteDeviceCfg") != std::string::npos;
          return ready || vantor.Wait(0ms);
        },
        60s);
    return ready;
  }

  testsupport::TempDir temp_;
  fs::path root_ = temp_.path();
};
}  // namespace vantortest
