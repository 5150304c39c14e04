#pragma once
// Time. Every stamp's fields come from one clock reading; every elapsed time from the steady clock.
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace platform {
struct LocalStamp {
  int year, month, day;  // month 1-12
  int hour, minute, second, millisecond;
  int64_t localUnixSeconds;  // seconds since 1970-01-01 00:00:00 counted in local time
};
LocalStamp NowLocal();
// Milliseconds of a monotonic clock, for elapsed times.
int64_t SteadyMs();

// "YYYY-MM-DD hh:mm:ss.mmm" without a terminator into `out` (room for kMaxStampText); returns
// the characters written, 23 for a four-digit year.
constexpr size_t kMaxStampText = 48;
size_t WriteStampText(const LocalStamp& stamp, char* out);

// The local time of clock readings with the calendar worked out at most once a second: the logs
// stamp every line, and the time-zone lookup costs far more than the digits. Not thread-safe:
// keep one per thread, or use it under the lock of its owner.
class LocalStampCache {
 public:
  LocalStamp Now();
  // The stamp of one reading of the real-time clock.
  LocalStamp At(const timespec& reading);
  // WriteStampText of the stamp of now, or of one reading: the text up to the seconds is kept
  // from the last call in the same second, and only the milliseconds' digits are written anew.
  size_t NowText(char* out);
  size_t TextAt(const timespec& reading, char* out);

 private:
  time_t second_ = -1;
  bool valid_ = false;
  LocalStamp fields_{};
  time_t textSecond_ = -1;
  size_t textLength_ = 0;  // 0: no text kept
  char text_[kMaxStampText];
};
}  // namespace platform
