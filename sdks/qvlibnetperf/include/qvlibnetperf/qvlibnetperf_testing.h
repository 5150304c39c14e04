#pragma once
// Test control of the network-performance library: events raised on the live sessions' own
// threads, the count of live sessions and the stored result.
#include <functional>

#include "qvlibnetperf/net_perf.h"

namespace qvlibnetperf_testing {
using Event =
    std::function<void(netPerf::CQvNetPerfSessonEventHandler& handler, netPerf::CQvNetPerfSesson*)>;
// Every live session calls `event` with its handler on its own thread, as if the library had
// raised it (whether or not it is connected).
QVNETPERF_API void Raise(Event event);
// Sessions created and not yet destroyed.
QVNETPERF_API int SessionsLive();
// Forgets the measured results, as in a new process.
QVNETPERF_API void ClearResults();
}  // namespace qvlibnetperf_testing
