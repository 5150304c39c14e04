#include "delay_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>

namespace netperf_impl {

bool HostAndPort(const std::string& url, std::string* host, std::string* port) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = url.substr(0, sep);
  std::string authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) return false;
  std::string h, p;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return false;
    h = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      p = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.rfind(':');
    h = authority.substr(0, colon);
    if (colon != std::string::npos) p = authority.substr(colon + 1);
  }
  if (p.empty()) {
    if (scheme == "https" || scheme == "wss")
      p = "443";
    else if (scheme == "http" || scheme == "ws")
      p = "80";
  }
  if (h.empty() || p.empty() || p.size() > 5 ||
      p.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *host = h;
  *port = p;
  return true;
}

namespace {
using Clock = std::chrono::steady_clock;

struct Probe {
  int fd = -1;
  Clock::time_point start;
  std::optional<double> ms;
};

// Starts a non-blocking connection; the socket, or -1 when it failed at once.
int StartConnect(const std::string& url, Clock::time_point* start) {
  std::string host, port;
  if (!HostAndPort(url, &host, &port)) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return -1;
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    *start = Clock::now();
    if (connect(fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}
}  // namespace

std::vector<std::optional<double>> MeasureConnectDelays(const std::vector<std::string>& urls,
                                                        int timeoutMs, int abortFd) {
  std::vector<Probe> probes(urls.size());
  for (size_t i = 0; i < urls.size(); ++i) probes[i].fd = StartConnect(urls[i], &probes[i].start);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < probes.size(); ++i) {
      if (probes[i].fd < 0) continue;
      fds.push_back({probes[i].fd, POLLOUT, 0});
      which.push_back(i);
    }
    if (fds.empty()) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    fds.push_back({abortFd, POLLIN, 0});
    const int n = poll(fds.data(), fds.size(), static_cast<int>(left));
    if (n < 0 && errno != EINTR) break;
    if (fds.back().revents) break;
    const auto now = Clock::now();
    for (size_t k = 0; k + 1 < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      Probe& p = probes[which[k]];
      int error = 0;
      socklen_t len = sizeof error;
      if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
        p.ms = std::chrono::duration<double, std::milli>(now - p.start).count();
      close(p.fd);
      p.fd = -1;
    }
  }
  std::vector<std::optional<double>> result;
  for (auto& p : probes) {
    if (p.fd >= 0) close(p.fd);
    result.push_back(p.ms);
  }
  return result;
}

}  // namespace netperf_impl
