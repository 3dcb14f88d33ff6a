// Civil time in the host's local zone: frame processing builds reading times
// from a terminal's clock fields, and the database layer reads DATE/DATETIME/
// TIMESTAMP columns and binds Timestamp arguments as local DATETIME fields.
// 64-bit arithmetic throughout, so dates past 2038 work on 32-bit time_t hosts
// (the zone offset there is taken from the nearest representable instant).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "util/timestamp.h"

namespace hav {

// Broken-down local date and time, fields as in the calendar (month 1-12).
struct CivilTime {
  int64_t year = 1970;
  int64_t month = 1;
  int64_t day = 1;
  int64_t hour = 0;
  int64_t minute = 0;
  int64_t second = 0;
  int64_t nanosecond = 0;  // 0 .. 999'999'999
};

// The UTC offset of the host's local zone at the given instant.
int32_t LocalOffsetAt(std::chrono::sys_seconds t);

// The local instant of the civil fields. Out-of-range fields carry into the
// next larger one and zero month/day borrow (month 13 = January of next year,
// day 0 = last day of the previous month, hour 24 = next day, ...).
Timestamp LocalTimestamp(const CivilTime& c);

// The instant as local civil fields (the zone of the host, not t's offset).
CivilTime ToLocalCivil(const Timestamp& t);

// A timestamp at `t` in the host's local zone.
Timestamp LocalTimestampAt(std::chrono::sys_time<std::chrono::nanoseconds> t);

// RFC 3339 with trimmed fractional seconds, in t's own offset:
// 2022-10-07T16:06:30.25+08:00, 2022-10-07T08:06:30Z.
std::string FormatRfc3339(const Timestamp& t);

}  // namespace hav
