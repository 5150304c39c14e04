/*
 * Reads the system clocks and turns wall time into local calendar fields and log stamps. The cache
 * keeps the fields and the finished text of the last second seen, so within one second only the
 * milliseconds are renewed and the time zone conversion is skipped. Its two parts are refreshed
 * separately, the text by way of the fields.
 */
#include "platform/clock.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace platform {
namespace {
LocalStamp Fields(time_t secs, long nanos) {
  tm local{};
  localtime_r(&secs, &local);
  LocalStamp s{};
  s.year = local.tm_year + 1900;
  s.month = local.tm_mon + 1;
  s.day = local.tm_mday;
  s.hour = local.tm_hour;
  s.minute = local.tm_min;
  s.second = local.tm_sec;
  s.millisecond = static_cast<int>(nanos / 1000000);
  // Local time counted as if it were UTC: at two hours east, 1000 becomes 8200.
  s.localUnixSeconds = static_cast<int64_t>(secs) + local.tm_gmtoff;
  return s;
}

// Writes the last two decimal digits of a non-negative number, 7 as "07", without a terminator,
// and returns the place after them.
char* Put2(char* out, int v) {
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
  return out + 2;
}
}  // namespace

LocalStamp NowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Fields(ts.tv_sec, ts.tv_nsec);
}

// For measuring intervals: setting the wall clock does not move it, and its value is no date.
int64_t SteadyMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

LocalStamp LocalStampCache::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return At(ts);
}

LocalStamp LocalStampCache::At(const timespec& reading) {
  // Compared for inequality, so a clock set back also refreshes the fields.
  if (!valid_ || reading.tv_sec != second_) {
    fields_ = Fields(reading.tv_sec, 0);
    second_ = reading.tv_sec;
    valid_ = true;
  }
  LocalStamp s = fields_;
  s.millisecond = static_cast<int>(reading.tv_nsec / 1000000);
  return s;
}

size_t LocalStampCache::NowText(char* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return TextAt(ts, out);
}

size_t LocalStampCache::TextAt(const timespec& reading, char* out) {
  if (textLength_ == 0 || reading.tv_sec != textSecond_) {
    textLength_ = WriteStampText(At(reading), text_);
    textSecond_ = reading.tv_sec;
    if (textLength_ < 3) {  // not a stamp's form: nothing worth keeping
      std::memcpy(out, text_, textLength_);
      // Hands back the length just written and leaves 0 behind, so the next call formats afresh.
      return std::exchange(textLength_, 0);
    }
  }
  // Every form ends in the three digits of the milliseconds.
  std::memcpy(out, text_, textLength_);
  // 45678901 ns gives 45, written as "045" over the old digits.
  const int ms = static_cast<int>(reading.tv_nsec / 1000000);
  char* digits = out + textLength_ - 3;
  digits[0] = static_cast<char>('0' + ms / 100 % 10);
  Put2(digits + 1, ms % 100);
  return textLength_;
}

size_t WriteStampText(const LocalStamp& s, char* out) {
  // The digit path below needs a year of exactly four digits; others take the slower general
  // format.
  if (s.year < 1000 || s.year > 9999) {
    int n = std::snprintf(out, kMaxStampText, "%d-%02d-%02d %02d:%02d:%02d.%03d", s.year, s.month,
                          s.day, s.hour, s.minute, s.second, s.millisecond);
    // snprintf returns the length it wanted, so a cut text is reported as what fits before the
    // terminator.
    return n < 0                                    ? 0
           : static_cast<size_t>(n) < kMaxStampText ? static_cast<size_t>(n)
                                                    : kMaxStampText - 1;
  }
  // Digit by digit: this runs for every log line.
  char* p = Put2(out, s.year / 100);
  p = Put2(p, s.year % 100);
  *p++ = '-';
  p = Put2(p, s.month);
  *p++ = '-';
  p = Put2(p, s.day);
  *p++ = ' ';
  p = Put2(p, s.hour);
  *p++ = ':';
  p = Put2(p, s.minute);
  *p++ = ':';
  p = Put2(p, s.second);
  *p++ = '.';
  *p++ = static_cast<char>('0' + s.millisecond / 100 % 10);
  p = Put2(p, s.millisecond % 100);
  // 23 characters on this path and no terminating zero: callers must use the length.
  return static_cast<size_t>(p - out);
}
}  // namespace platform
