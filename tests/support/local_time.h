// Local calendar times written out in tests, for frame dates, fake clocks and
// the simulator's reports.
#pragma once

#include <ctime>

namespace hav::testing {

// The broken-down local time of the given fields; summer time as the zone has it.
inline std::tm LocalTm(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return t;
}

// The instant of that local time.
inline std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t = LocalTm(year, month, day, hour, minute, second);
  return std::mktime(&t);
}

}  // namespace hav::testing
