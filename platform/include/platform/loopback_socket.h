#pragma once
// TCP sockets on the loopback interface for the local link's server end: listening, accepting,
// waking and closing, and writing with a bound on how long no byte goes out.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

namespace platform {

struct LoopbackListener {
  enum Step { kNone, kCreate, kBind, kListen };
  int fd = -1;          // -1 on failure
  uint16_t port = 0;    // the port bound (the one chosen when 0 was asked for)
  Step failed = kNone;  // the step that failed
  int error = 0;        // its error number
};
// A listening socket on 127.0.0.1:`port` (0: any free port), closed on exec. Address reuse is
// on, so a server made after an earlier one stopped is not kept off the port by the earlier
// connections' TIME_WAIT.
LoopbackListener ListenLoopback(int port, int backlog);

enum class AcceptResult { kAccepted, kRetry, kFailed };
// One connection from `listenFd`, closed on exec, in `fd`. kRetry: interrupted or the peer gave
// up before it was taken; kFailed: `error` says why (no descriptors or memory left, the socket
// shut down).
AcceptResult AcceptConnection(int listenFd, int& fd, int& error);

// ShutdownSocket (platform/socket.h) wakes every thread blocked on the socket (accept, read);
// the descriptor stays open until CloseSocket.

enum class WriteStatus { kSent, kTimedOut, kFailed };
// Writes the whole buffer without raising SIGPIPE; gives up when no byte goes out for `limit`.
// `error` is the last error number seen.
WriteStatus WriteWithin(int fd, const char* data, size_t len, std::chrono::milliseconds limit,
                        int& error);

}  // namespace platform
