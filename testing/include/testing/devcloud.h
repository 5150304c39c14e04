#pragma once
// devcloud's servers (node scripts in devcloud/) as child processes. Each listens on a port of
// its own choosing and prints it in its first JSON line; it takes JSON-line commands on its
// input and ends when that input closes.
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace testsupport {

class DevcloudServer {
 public:
  DevcloudServer() = default;
  ~DevcloudServer() { Stop(); }

  // Runs `node <devcloud/script> args...` and waits for the line with its port: up to a minute,
  // as node starts slowly on a busy machine.
  bool Start(const std::string& script, const std::vector<std::string>& args);
  void Stop() { process_.Stop(2000); }

  int port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace testsupport
