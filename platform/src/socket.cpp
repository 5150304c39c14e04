/*
 * Wraps IPv4 socket calls and finds the user and inode of the socket at the other end of a local
 * TCP connection. For that it takes both ends of the descriptor and searches the kernel's TCP
 * table for the entry with the ends swapped. The send and receive wrappers repeat calls that a
 * signal interrupted.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

namespace platform {
namespace {
using NameFn = int (*)(int, sockaddr*, socklen_t*);
bool EndOf(NameFn name, int fd, Ipv4End& end) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (name(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return false;
  // The address stays in network byte order, while the port is turned to host order. Ipv4Text and
  // the table search rely on this.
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
    // A result of 0 for a nonzero len means the peer has ended its sending side.
    ssize_t r = ::recv(fd, buffer, len, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

std::ptrdiff_t SendSome(int fd, const void* data, size_t len, int& error, bool& transient) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    ssize_t r = ::send(fd, data, len, MSG_NOSIGNAL);
    if (r >= 0) return r;
    error = errno;
    if (error == EINTR) continue;
    // These errors do not mean the connection is lost, so the caller may try again later.
    transient = error == ENOBUFS || error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
    return -1;
  }
}

long EffectiveUserId() { return static_cast<long>(::geteuid()); }

namespace {
// "0100007F:3039" as the kernel prints an IPv4 socket address: the address word as stored in
// memory, then the port in host order.
bool ParseTableAddress(const std::string& field, uint32_t& addr, uint16_t& port) {
  // Eight hex digits, a colon and four more make 13. The port 3039 is 12345; an IPv6 entry is
  // longer and is refused.
  if (field.size() != 13 || field[8] != ':') return false;
  const char* text = field.data();
  auto a = std::from_chars(text, text + 8, addr, 16);
  auto p = std::from_chars(text + 9, text + 13, port, 16);
  return a.ec == std::errc() && a.ptr == text + 8 && p.ec == std::errc() && p.ptr == text + 13;
}
}  // namespace

bool FindTcpPeerSocket(int fd, TcpPeerSocket& peer, const std::string& tcpTable) {
  Ipv4End local, remote;
  // A descriptor that is not a connected IPv4 socket ends here.
  if (!SocketLocalEnd(fd, local) || !SocketPeerEnd(fd, remote)) return false;
  std::ifstream table(tcpTable);
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localField, remoteField, state, queues, timer, retransmits;
    long uid = -1, timeout = 0;
    unsigned long inode = 0;
    if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >>
          uid >> timeout >> inode))
      continue;
    uint32_t la, ra;
    uint16_t lp, rp;
    if (!ParseTableAddress(localField, la, lp) || !ParseTableAddress(remoteField, ra, rp)) continue;
    // The peer's socket: its local end is our remote end and the other way round.
    if (la == remote.address && lp == remote.port && ra == local.address && rp == local.port) {
      peer.uid = uid;
      peer.inode = inode;
      return true;
    }
  }
  return false;
}
}  // namespace platform
