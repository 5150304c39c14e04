#include "platform/clock.h"

#include <time.h>

namespace platform {
LocalStamp NowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  tm local{};
  localtime_r(&secs, &local);
  LocalStamp s{};
  s.year = local.tm_year + 1900;
  s.month = local.tm_mon + 1;
  s.day = local.tm_mday;
  s.hour = local.tm_hour;
  s.minute = local.tm_min;
  s.second = local.tm_sec;
  s.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  s.localUnixSeconds = static_cast<int64_t>(secs) + local.tm_gmtoff;
  return s;
}

int64_t SteadyMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace platform
