#pragma once
// Measures the delay to servers by the time a TCP connection to each takes to open.
#include <optional>
#include <string>
#include <vector>

namespace netperf_impl {

// Host and port of "scheme://host[:port][/...]" ("[v6]" hosts too); the port defaults by
// scheme (443 for https and wss, 80 for http and ws). False when the address has no host or an
// unknown scheme without a port.
bool HostAndPort(const std::string& url, std::string* host, std::string* port);

// Opens one connection to every server at once and returns, in order, the milliseconds each
// took, or nothing for a server that refused, could not be resolved or did not answer within
// `timeoutMs`. A readable `abortFd` (an eventfd) ends the wait at once, with nothing for
// servers still pending.
std::vector<std::optional<double>> MeasureConnectDelays(const std::vector<std::string>& urls,
                                                        int timeoutMs, int abortFd);

}  // namespace netperf_impl
