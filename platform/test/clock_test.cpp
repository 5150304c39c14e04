#include "platform/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

namespace {

// Runs the test in a time zone with summer time, so a cached calendar that outlives its second
// shows across the change of offset.
class InZone {
 public:
  explicit InZone(const char* tz) {
    if (const char* old = getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~InZone() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

std::string Printed(const platform::LocalStamp& s) {
  char text[64];
  std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d.%03d", s.year, s.month, s.day,
                s.hour, s.minute, s.second, s.millisecond);
  return text;
}

std::string Written(const platform::LocalStamp& s) {
  char text[platform::kMaxStampText];
  return std::string(text, platform::WriteStampText(s, text));
}

TEST(LocalStampCache, EachReadingGetsItsOwnCalendarAndMilliseconds) {
  InZone zone("Europe/Berlin");
  // One cache fed in this order: within a second, across second, day, year and summer-time
  // boundaries, and the clock set back.
  const timespec readings[] = {
      {1798757999, 1000000},    // 2026-12-31 23:59:59.001 (UTC+1)
      {1798757999, 999999999},  // same second, .999
      {1798758000, 0},          // 2027-01-01 00:00:00.000
      {1798758000, 500000000},
      {1774746000 - 1, 999000000},  // 2026-03-29 01:59:59.999, before summer time
      {1774746000, 0},              // 03:00:00.000 summer time
      {1798757999, 42000000},       // back in time to a second seen before
      {0, 0},
  };
  platform::LocalStampCache cache;
  for (const timespec& r : readings) {
    SCOPED_TRACE(r.tv_sec);
    const platform::LocalStamp got = cache.At(r);
    tm local{};
    localtime_r(&r.tv_sec, &local);
    EXPECT_EQ(got.year, local.tm_year + 1900);
    EXPECT_EQ(got.month, local.tm_mon + 1);
    EXPECT_EQ(got.day, local.tm_mday);
    EXPECT_EQ(got.hour, local.tm_hour);
    EXPECT_EQ(got.minute, local.tm_min);
    EXPECT_EQ(got.second, local.tm_sec);
    EXPECT_EQ(got.millisecond, r.tv_nsec / 1000000);
    EXPECT_EQ(got.localUnixSeconds, r.tv_sec + local.tm_gmtoff);
  }
  const timespec summer{1774746000, 0};
  EXPECT_EQ(Written(cache.At(summer)), "2026-03-29 03:00:00.000");
}

// The kept text is the text of each reading: milliseconds within a second, a new second (also
// when only the seconds or the offset change, or the clock goes back), years of any width.
TEST(LocalStampCache, TextOfEachReadingIsItsWrittenStamp) {
  InZone zone("Europe/Berlin");
  const timespec readings[] = {
      {1798757999, 1000000},    // 2026-12-31 23:59:59.001
      {1798757999, 999999999},  // same second, .999
      {1798757999, 80000000},   // same second, .080
      {1798758000, 0},          // 2027-01-01 00:00:00.000
      {1798758001, 7000000},
      {1774746000 - 1, 999000000},  // 01:59:59.999 before summer time
      {1774746000, 0},              // 03:00:00.000 summer time
      {1798757999, 42000000},       // back to a second seen before
      {-62198755200, 5000000},      // a year before 1000, written by printf
      {0, 0},
  };
  platform::LocalStampCache cache;
  for (const timespec& r : readings) {
    SCOPED_TRACE(r.tv_sec);
    SCOPED_TRACE(r.tv_nsec);
    char text[platform::kMaxStampText];
    const std::string got(text, cache.TextAt(r, text));
    platform::LocalStampCache fresh;
    EXPECT_EQ(got, Written(fresh.At(r)));
  }
}

TEST(LocalStampCache, NowAgreesWithTheUncachedClock) {
  platform::LocalStampCache cache;
  const platform::LocalStamp before = platform::NowLocal();
  const platform::LocalStamp cached = cache.Now();
  const platform::LocalStamp after = platform::NowLocal();
  auto ms = [](const platform::LocalStamp& s) { return s.localUnixSeconds * 1000 + s.millisecond; };
  EXPECT_LE(ms(before), ms(cached));
  EXPECT_LE(ms(cached), ms(after));
  char text[platform::kMaxStampText];
  const std::string now(text, cache.NowText(text));
  EXPECT_LE(Written(cached), now);
  EXPECT_LE(now, Written(platform::NowLocal()));
}

TEST(WriteStampText, MatchesThePrintfForm) {
  const platform::LocalStamp stamps[] = {
      {2026, 3, 7, 14, 5, 9, 42, 0}, {2026, 12, 31, 23, 59, 59, 999, 0},
      {1000, 1, 1, 0, 0, 0, 0, 0},   {9999, 10, 10, 10, 10, 10, 100, 0},
      {999, 1, 2, 3, 4, 5, 6, 0},    {10000, 1, 2, 3, 4, 5, 6, 0},
      {-1, 1, 1, 0, 0, 0, 7, 0},
  };
  for (const auto& s : stamps) EXPECT_EQ(Written(s), Printed(s));
}

}  // namespace
