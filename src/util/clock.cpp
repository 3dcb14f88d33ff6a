/*
 * Reads the wall clock through clock_gettime and converts it to system_clock's own tick; the
 * static assertion stops any build whose time_t is narrower than 64 bits.
 */
#include "util/clock.h"

#include <ctime>
#include <thread>

namespace hav {

static_assert(sizeof(std::time_t) >= 8, "a 32-bit time_t ends on 2038-01-19: build with -D_TIME_BITS=64");

std::chrono::system_clock::time_point WallClockNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const auto since_epoch = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

void SystemClock::SleepFor(Duration d) { std::this_thread::sleep_for(d); }

}  // namespace hav
