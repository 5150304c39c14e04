// A classroom client for the tests of the real Vantor: it runs the addon's end of the link under
// the client's process name. It listens on a loopback port of its own (printed as "port N"),
// takes one connection ("connected"), then follows its standard input line by line:
// "send <text>" sends one frame, "exit" ends with status 0; the end of input ends it too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "common/link_frame.h"

int main() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 2;
  std::printf("port %u\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  // Bounded: a test that never starts Vantor does not leave this behind.
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 120000) != 1) return 3;
  const int link = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (link < 0) return 4;
  std::printf("connected\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "exit") return 0;
    if (line.rfind("send ", 0) != 0) continue;
    const std::string frame = locallink::EncodeFrame(line.substr(5));
    if (locallink::SendAll(link, frame.data(), frame.size()) != locallink::SendStatus::kSent)
      return 5;
    std::printf("sent\n");
    std::fflush(stdout);
  }
  return 0;
}
