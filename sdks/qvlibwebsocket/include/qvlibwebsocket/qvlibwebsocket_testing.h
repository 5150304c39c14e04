#pragma once
// Test control of the signalling socket: the CA bundle, the token time-out and the reconnection
// policy. Values apply to sockets created afterwards and to later connection attempts.
#include <string>

#include "qvlibwebsocket/qv_socket.h"

namespace qvlibwebsocket_testing {
QVSOCKET_API void SetCaFile(const std::string& path);
QVSOCKET_API void SetTokenTimeoutMs(int ms);
QVSOCKET_API void SetReconnect(int maxAttempts, int delayMs);
QVSOCKET_API void Reset();
}  // namespace qvlibwebsocket_testing
