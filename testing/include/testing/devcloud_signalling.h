#pragma once
// devcloud/signalling.js (the token service and the media-server signalling over TLS
// WebSocket) as a child process: commands go on its input, its event lines are waited for.
#include <functional>
#include <string>
#include <vector>

#include "testing/devcloud.h"

namespace testsupport {

class DevcloudSignalling {
 public:
  bool Start(const std::string& cert, const std::string& key) {
    return server_.Start("signalling.js", {"--cert", cert, "--key", key, "--port", "0"});
  }
  void Stop() { server_.Stop(); }

  // Sends one command and waits until the server has carried it out.
  bool Command(const std::string& json) {
    const size_t mark = Lines().size();
    if (!server_.process().Send(json + "\n")) return false;
    return WaitLine(
        [](const std::string& l) { return l.find("\"event\":\"done\"") != std::string::npos; },
        nullptr, 5000, mark);
  }
  bool WaitLine(const std::function<bool(const std::string&)>& pred, std::string* out = nullptr,
                int timeoutMs = 10000, size_t from = 0) {
    return server_.process().WaitLine(pred, out, timeoutMs, from);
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
  std::vector<std::string> Lines() { return server_.process().Lines(); }
  int port() const { return server_.port(); }
  std::string url() const { return server_.url(); }

 private:
  DevcloudServer server_;
};

}  // namespace testsupport
