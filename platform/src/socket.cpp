#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {
using NameFn = int (*)(int, sockaddr*, socklen_t*);
bool EndOf(NameFn name, int fd, Ipv4End& end) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (name(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return false;
  end.address = a.sin_addr.s_addr;
  end.port = ntohs(a.sin_port);
  return true;
}
}  // namespace

bool SocketLocalEnd(int fd, Ipv4End& end) { return EndOf(::getsockname, fd, end); }
bool SocketPeerEnd(int fd, Ipv4End& end) { return EndOf(::getpeername, fd, end); }

std::string Ipv4Text(uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

void CloseSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

bool ShutdownSocket(int fd) { return ::shutdown(fd, SHUT_RDWR) == 0; }

std::ptrdiff_t ReceiveSome(int fd, void* buffer, size_t len) {
  for (;;) {
    ssize_t r = ::recv(fd, buffer, len, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

std::ptrdiff_t SendSome(int fd, const void* data, size_t len, int& error, bool& transient) {
  for (;;) {
    ssize_t r = ::send(fd, data, len, MSG_NOSIGNAL);
    if (r >= 0) return r;
    error = errno;
    if (error == EINTR) continue;
    transient = error == ENOBUFS || error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
    return -1;
  }
}

long EffectiveUserId() { return static_cast<long>(::geteuid()); }
}  // namespace platform
