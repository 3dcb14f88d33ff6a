#include "service/quiet_trim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hav {
namespace {

// Each case: the work counter at successive periods, and whether each tick
// trims ('t') or not ('.').
TEST(QuietTrimTest, TrimsOnceOnTheFirstQuietPeriodAfterWork) {
  const struct {
    std::vector<uint64_t> work;
    std::string want;
  } cases[] = {
      {{0, 0, 0}, "..."},                 // never busy: nothing to give back
      {{5, 5, 5, 5}, ".t.."},             // one burst, one trim
      {{5, 9, 14, 14, 14}, "...t."},      // not while the work goes on
      {{5, 5, 8, 8, 8}, ".t.t."},         // a second burst, a second trim
      {{3, 7, 7, 12, 12, 12}, "..t.t."},  // short bursts between quiet periods
  };
  for (const auto& c : cases) {
    QuietTrim trim;
    std::string got;
    for (uint64_t w : c.work) got += trim.Tick(w) ? 't' : '.';
    EXPECT_EQ(got, c.want) << "case " << c.want;
  }
}

}  // namespace
}  // namespace hav
