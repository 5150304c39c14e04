/*
 * Opens a blocking TCP connection to a numeric IPv4 address and reports which step failed. On
 * success the caller receives the open descriptor in the result.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

TcpConnectResult ConnectTcp(const std::string& host, int port) {
  TcpConnectResult result;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    result.failure = TcpConnectResult::kSocket;
    result.error = errno;
    return result;
  }
  // Host names are not looked up: "localhost" fails here, and no errno value is stored for it.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    result.failure = TcpConnectResult::kAddress;
    return result;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    result.failure = TcpConnectResult::kConnect;
    // Saved before close, which may change errno.
    result.error = errno;
    ::close(fd);
    return result;
  }
  result.fd = fd;
  return result;
}

}  // namespace platform
