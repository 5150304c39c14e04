/*
 * Lets a test drive a signalling server in a separate node process through two pipes. Start must
 * succeed before commands are sent; it launches the process and a reader thread that splits the
 * output into lines. Those lines pile up under one mutex, and the waiting methods search them,
 * woken by the reader through a condition variable. Stop, also run by the destructor, ends the
 * process first and the reader after it.
 */
#pragma once
// Runs devcloud/signalling.js as a child process on a port of its own choosing, sends it
// commands on stdin and waits for the lines it prints.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; it hands the test's environment to the child.
extern char** environ;

namespace qvrtc_test {

class DevcloudSignalling {
 public:
  ~DevcloudSignalling() { Stop(); }

  bool Start(const std::string& script, const std::string& cert, const std::string& key,
             const std::vector<std::string>& extraArgs = {}) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own input open and never see it end. The dup2 copies at 0 and 1 lose the flag and survive.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {"node", script, "--cert", cert, "--key", key, "--port", "0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of args, which must not change until the spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // While the parent held this write end, the reader would never see the end of the output.
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      pid_ = -1;
      return false;
    }
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] { Read(); });
    std::string line;
    if (!WaitLine([](const std::string& l) { return l.find("\"listening\"") != std::string::npos; },
                  &line, 10000))
      return false;
    // The searched key is 7 characters long, so the number starts at p + 7, and stoi stops at the
    // first character after it.
    auto p = line.find("\"port\":");
    port_ = std::stoi(line.substr(p + 7));
    return true;
  }

  void Stop() {
    if (stdin_ >= 0) {
      close(stdin_);  // the server ends when its input closes
      stdin_ = -1;
    }
    if (pid_ > 0) {
      // Grants about a second, 50 polls of 20 ms, for a voluntary exit before the kill.
      for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    // The child's exit closes its end of the pipe, which ends the reader's blocking read. The
    // descriptor is closed only after the join, so the thread never reads a closed one.
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) {
      close(stdout_);
      stdout_ = -1;
    }
  }

  // Sends one command and waits until the server has carried it out.
  bool Command(const std::string& json) {
    // Taken before the write, so an earlier command's "done" cannot match and a quick reply is not
    // missed: with 3 lines stored, the search starts at index 3.
    size_t mark = Lines().size();
    std::string line = json + "\n";
    if (write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    return WaitLine(
        [](const std::string& l) { return l.find("\"event\":\"done\"") != std::string::npos; },
        nullptr, 5000, mark);
  }

  // Lines already stored from `from` onward count too. The predicate runs with m_ held, so it must
  // not call Lines().
  bool WaitLine(std::function<bool(const std::string&)> pred, std::string* out = nullptr,
                int timeoutMs = 10000, size_t from = 0) {
    std::unique_lock<std::mutex> l(m_);
    // Kept across wakeups, so no line is tested twice; this relies on lines_ only ever growing.
    size_t i = from;
    return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
      for (; i < lines_.size(); ++i)
        if (pred(lines_[i])) {
          if (out) *out = lines_[i];
          return true;
        }
      return false;
    });
  }
  // Waits for a received message containing `text`.
  bool WaitMessage(const std::string& text, int timeoutMs = 10000) {
    return WaitLine(
        [&](const std::string& l) {
          return l.find("\"event\":\"message\"") != std::string::npos &&
                 l.find(text) != std::string::npos;
        },
        nullptr, timeoutMs);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;

  void Read() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos;
      // A read may end mid-line: "ab\ncd" stores "ab" and keeps "cd" for the next chunk.
      while ((pos = buf.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(buf.substr(0, pos));
        buf.erase(0, pos + 1);
        cv_.notify_all();
      }
    }
  }
};

}  // namespace qvrtc_test
