/*
 * Converts between local civil fields and instants using the offset that localtime_r reports for
 * the host zone. LocalTimestamp counts the fields as UTC seconds and subtracts the zone offset.
 * CivilAt goes the other way: it adds an offset and splits the result into days and time of day,
 * which FormatRfc3339 prints.
 */
#include "util/local_time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace hav {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

namespace {

// Divides rounding toward negative infinity, where plain division truncates: FloorDiv(-1, 12) is 0
// - 1 = -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Seconds since the epoch of the civil fields read as if they were UTC.
int64_t NaiveSeconds(const CivilTime& c) {
  // Months are folded into one count and split again, so month 0 or 13 carries into the year, and
  // day 0 falls back from the 1st: year 2022 month 13 gives 24276 months, which is year 2023 month
  // 1.
  int64_t months = c.year * 12 + (c.month - 1);
  int64_t y = FloorDiv(months, 12);
  int64_t m = months - y * 12 + 1;
  sys_days first =
      std::chrono::year(static_cast<int>(y)) / std::chrono::month(static_cast<unsigned>(m)) / std::chrono::day(1);
  int64_t d = first.time_since_epoch().count() + (c.day - 1);
  return d * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

}  // namespace

int32_t LocalOffsetAt(sys_seconds t) {
  int64_t s = t.time_since_epoch().count();
  // A 32-bit time_t cannot hold every instant, so the seconds are clamped to its range and the
  // offset of the nearest representable instant is used.
  if constexpr (sizeof(std::time_t) < 8) {
    constexpr int64_t lo = std::numeric_limits<std::time_t>::min();
    constexpr int64_t hi = std::numeric_limits<std::time_t>::max();
    s = s < lo ? lo : (s > hi ? hi : s);
  }
  std::time_t tt = static_cast<std::time_t>(s);
  struct tm out {};
  if (localtime_r(&tt, &out) == nullptr) return 0;
  return static_cast<int32_t>(out.tm_gmtoff);
}

Timestamp LocalTimestamp(const CivilTime& c) {
  // Nanoseconds beyond one second carry into the seconds: 1'500'000'000 adds 1 s and keeps
  // 500'000'000, and -1 takes away 1 s and keeps 999'999'999.
  int64_t naive = NaiveSeconds(c) + FloorDiv(c.nanosecond, 1'000'000'000);
  int64_t nanos = c.nanosecond - FloorDiv(c.nanosecond, 1'000'000'000) * 1'000'000'000;
  // Two passes settle the offset around a change of daylight-saving time.
  int32_t off = LocalOffsetAt(sys_seconds(seconds(naive)));
  // The naive seconds are not yet the real instant, so the offset found there is only a guess; the
  // offset at naive minus that guess is the one kept. In UTC+8 both are 28800.
  int32_t off2 = LocalOffsetAt(sys_seconds(seconds(naive - off)));
  if (off2 != off) off = off2;
  sys_seconds instant(seconds(naive - off));
  Timestamp ts;
  ts.instant = instant + nanoseconds(nanos);
  ts.utc_offset_seconds = LocalOffsetAt(instant);
  return ts;
}

Timestamp LocalTimestampAt(std::chrono::sys_time<nanoseconds> t) {
  return Timestamp{t, LocalOffsetAt(floor<seconds>(t))};
}

namespace {
CivilTime CivilAt(std::chrono::sys_time<nanoseconds> instant, int32_t offset) {
  auto local = instant + seconds(offset);
  auto day = floor<days>(local);
  std::chrono::year_month_day ymd{day};
  auto in_day = local - day;
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  int64_t ns = in_day.count();
  c.hour = ns / 3'600'000'000'000;
  c.minute = ns / 60'000'000'000 % 60;
  c.second = ns / 1'000'000'000 % 60;
  c.nanosecond = ns % 1'000'000'000;
  return c;
}
}  // namespace

CivilTime ToLocalCivil(const Timestamp& t) { return CivilAt(t.instant, LocalOffsetAt(floor<seconds>(t.instant))); }

std::string FormatRfc3339(const Timestamp& t) {
  CivilTime c = CivilAt(t.instant, t.utc_offset_seconds);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanosecond != 0) {
    std::string frac = fmt::format("{:09d}", c.nanosecond);
    // Trailing zeros are trimmed, so 250'000'000 prints as .25.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  if (t.utc_offset_seconds == 0) return out + 'Z';
  int32_t off = t.utc_offset_seconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Prints the hours and minutes of the offset's magnitude and drops leftover seconds: -19800
  // gives -05:30.
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
}

}  // namespace hav
