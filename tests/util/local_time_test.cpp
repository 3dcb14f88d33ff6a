// Local timestamps: calendar normalisation of civil fields, binding fields and
// the RFC 3339 text.
#include "util/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace hav {
namespace {

using std::chrono::sys_days;

// Sets the process-wide zone and makes the C library reread it; nothing restores the previous
// zone, so later tests in the same process see the last one set.
void UseZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// Binds civil fields in the current zone and renders the result as RFC 3339 text with that zone's
// offset.
std::string Local(CivilTime c) { return FormatRfc3339(LocalTimestamp(c)); }

// Fields outside their range carry over: day 0 of January is December 31, month 13 is January of
// the next year, hour 31 is 07:00 the next day, and 07:63:63 becomes 08:04:03.
TEST(LocalTimestamp, NormalisesOutOfRangeFields) {
  UseZone("XYZ-8");
  struct Case {
    CivilTime in;
    const char* want;
  } cases[] = {
      {{2000, 1, 0, 0, 0, 0}, "1999-12-31T00:00:00+08:00"},    {{2001, 0, 5, 0, 0, 0}, "2000-12-05T00:00:00+08:00"},
      {{2001, 13, 5, 0, 0, 0}, "2002-01-05T00:00:00+08:00"},   {{2021, 4, 31, 0, 0, 0}, "2021-05-01T00:00:00+08:00"},
      {{2021, 12, 31, 31, 0, 0}, "2022-01-01T07:00:00+08:00"}, {{2021, 5, 6, 7, 63, 63}, "2021-05-06T08:04:03+08:00"},
      {{2024, 2, 29, 12, 0, 0}, "2024-02-29T12:00:00+08:00"},  {{2100, 6, 1, 0, 0, 0}, "2100-06-01T00:00:00+08:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(Local(c.in), c.want);
}

TEST(LocalTimestamp, FollowsDaylightSavingOffsets) {
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(Local({2022, 1, 10, 12, 0, 0}), "2022-01-10T12:00:00+01:00");
  EXPECT_EQ(Local({2022, 7, 10, 12, 0, 0}), "2022-07-10T12:00:00+02:00");
  Timestamp summer = LocalTimestamp({2022, 7, 10, 12, 0, 0});
  // Noon at +02:00 is 10:00 UTC, so instant holds the UTC point in time.
  EXPECT_EQ(summer.instant, sys_days(std::chrono::year(2022) / 7 / 10) + std::chrono::hours(10));
}

// Trailing zeros of the fraction are dropped (100,000 ns prints as .0001), offset 0 prints as Z,
// and offset -12600 s shifts 08:00 UTC to 04:30 at -03:30.
TEST(FormatRfc3339, FractionTrimmedAndZoneLetter) {
  auto at = [](int64_t ns, int32_t off) {
    return FormatRfc3339(Timestamp{
        sys_days(std::chrono::year(2022) / 10 / 7) + std::chrono::hours(8) + std::chrono::nanoseconds(ns), off});
  };
  EXPECT_EQ(at(0, 0), "2022-10-07T08:00:00Z");
  EXPECT_EQ(at(123'456'789, 0), "2022-10-07T08:00:00.123456789Z");
  EXPECT_EQ(at(100'000, 0), "2022-10-07T08:00:00.0001Z");
  EXPECT_EQ(at(0, -(3 * 3600 + 30 * 60)), "2022-10-07T04:30:00-03:30");
}

TEST(ToLocalCivil, RoundTripsLocalFields) {
  UseZone("XYZ-8");
  CivilTime c = ToLocalCivil(LocalTimestamp({2023, 3, 4, 5, 6, 7, 890'000'000}));
  EXPECT_EQ(c.year, 2023);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 4);
  EXPECT_EQ(c.hour, 5);
  EXPECT_EQ(c.minute, 6);
  EXPECT_EQ(c.second, 7);
  EXPECT_EQ(c.nanosecond, 890'000'000);
}

}  // namespace
}  // namespace hav
