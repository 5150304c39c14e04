#pragma once
// TCP connections the programs make, with what failed said apart (the logs name the step).
#include <string>

namespace platform {

struct TcpConnectResult {
  enum Failure { kNone, kSocket, kAddress, kConnect };
  int fd = -1;  // the connected socket (close-on-exec), the caller's to close; -1 on failure
  Failure failure = kNone;
  int error = 0;  // the system's error number of a kSocket or kConnect failure
};

// Connects to `host` (a numeric IPv4 address) and `port`, blocking until it is made or refused.
TcpConnectResult ConnectTcp(const std::string& host, int port);

}  // namespace platform
