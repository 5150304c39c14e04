#pragma once
// Loopback sockets for the local-link tests (helper processes: child_process.h; free ports:
// free_port.h; collected events: event_recorder.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/link_frame.h"
#include "testing/child_process.h"
#include "testing/event_recorder.h"
#include "testing/free_port.h"

namespace linktest {
// JavaScript helpers shared by the node peers: a frame builder and a 20 s safety exit.
inline const char* kNodeFrame =
    "setTimeout(()=>process.exit(0),20000).unref();const net=require('net');"
    "const frame=t=>{const b=Buffer.from(t);const h=Buffer.alloc(4);h.writeUInt32BE(b.length);"
    "return Buffer.concat([h,b]);};";

// Settings and data folder of the link tests, set before anything reads them.
inline const bool kEnvironmentSet = [] {
#ifdef LINK_TEST_SETTINGS
  ::setenv("TAVRIX_SETTINGS", LINK_TEST_SETTINGS, 1);
#endif
#ifdef LINK_TEST_APPDATA
  ::setenv("APPDATA", LINK_TEST_APPDATA, 1);
#endif
  return true;
}();

inline int ListenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

inline int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

inline int AcceptOne(int listenFd, int timeoutMs = 5000) {
  if (!Readable(listenFd, timeoutMs)) return -1;
  return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Reads one frame with a deadline for each read.
inline locallink::ReadStatus ReadFrameFd(int fd, std::string& text, int timeoutMs = 5000) {
  auto read = [fd, timeoutMs](void* buf, size_t len) -> ssize_t {
    if (!Readable(fd, timeoutMs)) {
      errno = ETIMEDOUT;
      return -1;
    }
    return ::recv(fd, buf, len, 0);
  };
  return locallink::ReadFrame(read, locallink::kMaxText, text);
}

// True when the peer closed the connection (a read gives end of stream) within the time; data
// still in flight is read past.
inline bool PeerClosed(int fd, int timeoutMs = 5000) {
  char buffer[4096];
  while (Readable(fd, timeoutMs)) {
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
  return false;
}

inline void SendBytes(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r <= 0) return;
    sent += static_cast<size_t>(r);
  }
}

// Sends one byte at a time with TCP_NODELAY-like pacing so the reader sees every split.
inline void SendByteByByte(int fd, std::string_view bytes) {
  for (char c : bytes) {
    SendBytes(fd, std::string_view(&c, 1));
    ::usleep(200);
  }
}

inline std::string Frame(std::string_view text) { return locallink::EncodeFrame(text); }

inline bool HaveNode() { return ::system("node --version >/dev/null 2>&1") == 0; }

// The command prefix that runs a program as the user nobody; empty when we cannot switch users.
inline std::vector<std::string> AsNobody() {
  if (::geteuid() != 0 || ::system("command -v setpriv >/dev/null 2>&1") != 0) return {};
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

}  // namespace linktest
