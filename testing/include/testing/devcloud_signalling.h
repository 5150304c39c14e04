#pragma once
// devcloud's command-driven servers as child processes: commands go on their input, their event
// lines are waited for. signalling.js is the token service and the media-server signalling over
// TLS WebSocket; grs.js the server-selection service (socket.io over wss).
#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/devcloud.h"

namespace testsupport {

class DevcloudCommandServer {
 public:
  // `node devcloud/<script> --cert cert --key key --port 0 extra...`
  bool Start(const std::string& script, const std::string& cert, const std::string& key,
             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--cert", cert, "--key", key, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return server_.Start(script, args);
  }
  void Stop() { server_.Stop(); }

  // Sends one command and waits (up to a minute, for a busy machine) until the server has
  // carried it out.
  bool Command(const std::string& json) {
    const size_t mark = Lines().size();
    if (!server_.process().Send(json + "\n")) return false;
    return WaitLine(
        [](const std::string& l) { return l.find("\"event\":\"done\"") != std::string::npos; },
        nullptr, 60000, mark);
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
  // The server's own child whose command name begins with `prefix` (such as the media
  // server), -1 when there is none.
  pid_t ChildPid(const std::string& prefix) { return ChildOf(server_.process().pid(), prefix); }

 private:
  static pid_t ChildOf(pid_t parent, const std::string& prefix) {
    DIR* d = opendir("/proc");
    pid_t found = -1;
    while (dirent* e = d ? readdir(d) : nullptr) {
      const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(in, line);
      // "pid (comm) state ppid ..."
      const size_t open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      const std::string comm = line.substr(open + 1, close - open - 1);
      int ppid = -1;
      char state = 0;
      if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
      if (ppid == parent && comm.rfind(prefix, 0) == 0) {
        found = pid;
        break;
      }
    }
    if (d) closedir(d);
    return found;
  }

  DevcloudServer server_;
};

class DevcloudSignalling : public DevcloudCommandServer {
 public:
  // extra: e.g. {"--media-server", <path of devcloud_media_server>} for answers with media.
  bool Start(const std::string& cert, const std::string& key,
             const std::vector<std::string>& extra = {}) {
    return DevcloudCommandServer::Start("signalling.js", cert, key, extra);
  }
};

class DevcloudGrs : public DevcloudCommandServer {
 public:
  bool Start(const std::string& cert, const std::string& key,
             const std::vector<std::string>& extra = {}) {
    return DevcloudCommandServer::Start("grs.js", cert, key, extra);
  }
};

}  // namespace testsupport
