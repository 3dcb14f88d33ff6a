/*
 * Checks that ConsoleEcho writes its three kinds of line to the console only when built with
 * showlog set, while out() reaches the console either way.
 */
#include "log/console_echo.h"

#include <gtest/gtest.h>

#include "util/time_format.h"

namespace hav {
namespace {

TEST(ConsoleEcho, EchoesStampedLinesOnlyWhenShowlogIsSet) {
  FakeClock clock;
  const auto wall = std::chrono::system_clock::from_time_t(1709622489);
  clock.SetWall(wall);
  const std::string now = ConsoleTime(wall);
  struct Case {
    bool showlog;
    std::string expected;
  } cases[] = {
      {false, "always\n"},
      {true, now + " I:\t7E 04 \n" + now + " COM3 打开成功\n" + "MQTT_output: 7e04\n" + "always\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.showlog);
    Console out;
    const ConsoleEcho echo(c.showlog, out, clock);
    EXPECT_EQ(echo.on(), c.showlog);
    echo.Line("I:\t{} ", "7E 04");
    echo.StampedValues("COM3", "打开成功");
    // Values joins its arguments with a space and adds no time stamp.
    echo.Values("MQTT_output:", "7e04");
    echo.out().Println("always");
    EXPECT_EQ(out.Captured(), c.expected);
  }
}

}  // namespace
}  // namespace hav
