// Timestamp: an instant together with the UTC offset it is shown in. Frame
// processing builds reading times from it; the database layer binds and reads
// DATETIME columns as it.
#pragma once

#include <chrono>
#include <cstdint>

namespace hav {

// An instant with the UTC offset of the zone it is shown in (local time).
struct Timestamp {
  std::chrono::sys_time<std::chrono::nanoseconds> instant;
  int32_t utc_offset_seconds = 0;
  bool operator==(const Timestamp&) const = default;
};

}  // namespace hav
