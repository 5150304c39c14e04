#pragma once
// Test helpers beside a private PulseAudio: shell commands (pactl) and how loud a source is now.
#include <pulse/simple.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace pulse_probe {

// Runs a command and returns its output without the final line feed.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Mean absolute sample of `ms` of a source as it sounds now (-1 without a sound server).
inline int Loudness(const char* source, int ms = 300) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
  pa_buffer_attr attr;
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
  attr.fragsize = 16 * 20 * 2;  // 20 ms: what plays now, not what the server held back
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "pulse_probe", PA_STREAM_RECORD, source, "probe", &spec,
                               nullptr, &attr, &err);
  if (!s) return -1;
  std::vector<int16_t> buf(16 * ms);
  long sum = 0;
  if (pa_simple_read(s, buf.data(), buf.size() * 2, &err) == 0)
    for (int16_t v : buf) sum += std::abs(int(v));
  pa_simple_free(s);
  return int(sum / long(buf.size()));
}

// A module loaded for the length of a test.
struct Module {
  std::string index;
  explicit Module(const std::string& args) { index = Shell("pactl load-module " + args); }
  ~Module() {
    if (!index.empty()) Shell("pactl unload-module " + index);
  }
};

// PULSE_SERVER pointed elsewhere for the length of a test, put back after it.
class ServerOverride {
 public:
  explicit ServerOverride(const std::string& server) {
    if (const char* v = getenv("PULSE_SERVER")) saved_ = v;
    setenv("PULSE_SERVER", server.c_str(), 1);
  }
  ~ServerOverride() {
    if (saved_)
      setenv("PULSE_SERVER", saved_->c_str(), 1);
    else
      unsetenv("PULSE_SERVER");
  }
  ServerOverride(const ServerOverride&) = delete;
  ServerOverride& operator=(const ServerOverride&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A sound server at a socket path that accepts connections and never answers.
class SilentServer {
 public:
  explicit SilentServer(const std::string& path) : address("unix:" + path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    listening = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                listen(fd_, 4) == 0;
  }
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  const std::string address;  // for PULSE_SERVER
  bool listening = false;

 private:
  int fd_ = -1;
};

}  // namespace pulse_probe
