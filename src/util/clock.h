// Time source for every wait and every "more than N seconds since" rule, so
// that the 1 s, 30 s and 60 s rules are tested in milliseconds with FakeClock.
// Wall-clock local time (log stamps, clock replies) comes from WallNow().
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

namespace hav {

// The host's wall clock, read with clock_gettime. On the 32-bit target the
// C++ library is built with a 32-bit time_t, so its system_clock::now() wraps
// on 2038-01-19; this reads the 64-bit time of the service's own build.
std::chrono::system_clock::time_point WallClockNow();

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

  virtual ~Clock() = default;
  // Monotonic time for intervals.
  virtual TimePoint Now() = 0;
  virtual void SleepFor(Duration d) = 0;
  // Local wall time (system clock) for stamps and the clock reply.
  virtual std::chrono::system_clock::time_point WallNow() = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void SleepFor(Duration d) override;
  std::chrono::system_clock::time_point WallNow() override { return WallClockNow(); }
};

// Test clock: SleepFor advances time at once instead of waiting. Thread-safe.
class FakeClock final : public Clock {
 public:
  TimePoint Now() override { return TimePoint(Duration(now_ns_.load())); }
  void SleepFor(Duration d) override { Advance(d); }
  std::chrono::system_clock::time_point WallNow() override {
    return wall_base_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(now_ns_.load()));
  }
  void Advance(Duration d) { now_ns_ += d.count(); }
  void SetWall(std::chrono::system_clock::time_point t) {
    wall_base_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(now_ns_.load()));
  }

 private:
  std::atomic<int64_t> now_ns_{1'000'000'000'000};
  std::chrono::system_clock::time_point wall_base_ = WallClockNow();
};

}  // namespace hav
