/*
 * Opens TCP listeners bound to the loopback address, accepts their connections, and sends data
 * under a time limit. Failures come back as a status with an errno value, and successful calls
 * hand out plain descriptors for the caller to close.
 */
#include "platform/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace platform {

LoopbackListener ListenLoopback(int port, int backlog) {
  LoopbackListener result;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    result.failed = LoopbackListener::kCreate;
    result.error = errno;
    return result;
  }
  // Lets the port be bound again while old connections on it linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  LoopbackListener::Step failed = LoopbackListener::kNone;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    failed = LoopbackListener::kBind;
  else if (::listen(fd, backlog) != 0)
    failed = LoopbackListener::kListen;
  if (failed != LoopbackListener::kNone) {
    result.failed = failed;
    // Copied before close, which may overwrite errno.
    result.error = errno;
    ::close(fd);
    return result;
  }
  // Port 0 lets the system choose one, so the actual number is read back.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  result.fd = fd;
  result.port = ntohs(addr.sin_port);
  return result;
}

AcceptResult AcceptConnection(int listenFd, int& fd, int& error) {
  fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) return AcceptResult::kAccepted;
  error = errno;
  // These concern a signal or one lost connection; the listener itself still works.
  if (error == EINTR || error == ECONNABORTED || error == EPROTO) return AcceptResult::kRetry;
  return AcceptResult::kFailed;
}

WriteStatus WriteWithin(int fd, const char* data, size_t len, std::chrono::milliseconds limit,
                        int& error) {
  using Clock = std::chrono::steady_clock;
  size_t sent = 0;
  Clock::time_point deadline = Clock::now() + limit;
  bool polledReady = false;
  while (sent < len) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE, and MSG_DONTWAIT keeps even
    // a blocking socket from holding the call past its limit.
    const ssize_t r = ::send(fd, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      // The limit applies to each stall, not to the whole transfer: at 500 ms, a peer that takes
      // some bytes every 400 ms does not time out.
      deadline = Clock::now() + limit;
      polledReady = false;
      continue;
    }
    error = r < 0 ? errno : EPIPE;
    if (r < 0 && error == EINTR) continue;
    if (r < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS)) {
      // Rounding up makes 0.4 ms left a 1 ms wait; rounded down it would count as timed out early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return WriteStatus::kTimedOut;
      // The socket can report room that a send then does not find: don't spin on it.
      if (polledReady) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, static_cast<int>(left.count()));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) return WriteStatus::kTimedOut;
      if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return WriteStatus::kFailed;
      polledReady = true;
      continue;
    }
    return WriteStatus::kFailed;
  }
  return WriteStatus::kSent;
}

}  // namespace platform
