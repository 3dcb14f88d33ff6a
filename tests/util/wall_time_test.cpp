// The wall clock and the local-time stamps of log and console lines, also
// past 2038-01-19 (the end of a 32-bit time_t): these run on the 32-bit target
// under qemu-arm as well.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "util/clock.h"
#include "util/time_format.h"

namespace hav {
namespace {

using namespace std::chrono;

// Runs with the local zone set to UTC+8 (no daylight-saving time) and puts
// the previous zone back.
class WallTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "XYZ-8", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved_;
};

// 2040-02-29 12:34:56 at UTC+8.
const system_clock::time_point k2040 = system_clock::time_point(sys_days(year(2040) / 2 / 29) + 4h + 34min + 56s);

TEST_F(WallTimeTest, StampsPast2038AreLocalTime) {
  EXPECT_EQ(LogTime(k2040), "2040/02/29 12:34:56");
  EXPECT_EQ(ConsoleTime(k2040), "2040-02-29 12:34:56");
  const struct tm tm = LocalTm(k2040 + 24h);
  EXPECT_EQ(tm.tm_year + 1900, 2040);
  EXPECT_EQ(tm.tm_mon + 1, 3);
  EXPECT_EQ(tm.tm_mday, 1);
  // The last second a 32-bit time_t holds, and the one after it.
  const auto edge = system_clock::time_point(seconds(0x7FFFFFFF));
  EXPECT_EQ(LogTime(edge), "2038/01/19 11:14:07");
  EXPECT_EQ(LogTime(edge + 1s), "2038/01/19 11:14:08");
}

TEST_F(WallTimeTest, WallClockIsTheHostsClockAndTheFakeOneGoesTo2040) {
  const auto host = system_clock::time_point(seconds(::time(nullptr)));
  EXPECT_LT(abs(WallClockNow() - host), 2s);
  SystemClock system;
  EXPECT_LT(abs(system.WallNow() - host), 2s);

  FakeClock fake;
  fake.SetWall(k2040);
  fake.Advance(90s);
  EXPECT_EQ(LogTime(fake.WallNow()), "2040/02/29 12:36:26");
}

}  // namespace
}  // namespace hav
