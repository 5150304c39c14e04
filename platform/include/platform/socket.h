#pragma once
// The socket calls the programs make: the local link's on connected IPv4 TCP sockets, and
// making a TCP connection.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {
// An IPv4 end as the kernel's socket table prints it: the address word as stored in memory
// (network order), the port in host order.
struct Ipv4End {
  uint32_t address = 0;
  uint16_t port = 0;
};
// The local and the remote end of `fd`; false when it has none or is not IPv4.
bool SocketLocalEnd(int fd, Ipv4End& end);
bool SocketPeerEnd(int fd, Ipv4End& end);
// "127.0.0.1" of an address word in network order.
std::string Ipv4Text(uint32_t address);

void CloseSocket(int fd);
// Ends both directions, which wakes a thread blocked on the socket. True on success.
bool ShutdownSocket(int fd);
// One receive, retried when interrupted: > 0 bytes read, 0 peer closed, < 0 failure.
std::ptrdiff_t ReceiveSome(int fd, void* buffer, size_t len);

// One send that never raises SIGPIPE, retried when interrupted: the bytes the kernel took, or
// -1 with `error` set to the system's error number and `transient` true when waiting may help
// (no buffer space, would block).
std::ptrdiff_t SendSome(int fd, const void* data, size_t len, int& error, bool& transient);

// The effective user id of this process.
long EffectiveUserId();

// The kernel's entry for the socket at the other end of the loopback connection `fd`: the user
// that owns it and its inode (0 while no process holds it, as before it is accepted).
struct TcpPeerSocket {
  long uid = -1;
  unsigned long inode = 0;
};
// Looks the peer up in the socket table (`tcpTable` is /proc/net/tcp except in tests); false
// when `fd` has no IPv4 peer or the table has no such entry.
bool FindTcpPeerSocket(int fd, TcpPeerSocket& peer, const std::string& tcpTable = "/proc/net/tcp");

// TCP connections the programs make, with what failed said apart (the logs name the step).
struct TcpConnectResult {
  enum Failure { kNone, kSocket, kAddress, kConnect };
  int fd = -1;  // the connected socket (close-on-exec), the caller's to close; -1 on failure
  Failure failure = kNone;
  int error = 0;  // the system's error number of a kSocket or kConnect failure
};

// Connects to `host` (a numeric IPv4 address) and `port`, blocking until it is made or refused.
TcpConnectResult ConnectTcp(const std::string& host, int port);
}  // namespace platform
