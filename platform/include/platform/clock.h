#pragma once
// Time. Every stamp's fields come from one clock reading; every elapsed time from the steady clock.
#include <cstdint>

namespace platform {
struct LocalStamp {
  int year, month, day;            // month 1-12
  int hour, minute, second, millisecond;
  int64_t localUnixSeconds;        // seconds since 1970-01-01 00:00:00 counted in local time
};
LocalStamp NowLocal();
// Milliseconds of a monotonic clock, for elapsed times.
int64_t SteadyMs();
}  // namespace platform
