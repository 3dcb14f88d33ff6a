/*
 * Checks ValidateSerialOptions against a table of edits to one accepted option set. Each edit must
 * be accepted or refused with one exact text. The table also fixes which check wins when several
 * fields are bad at once: time-out and minimum, then stop bits, parity, data bits, and speed last.
 * A separate test pins TimeoutTenths' rounding of milliseconds to tenths, and the time-out rows
 * follow its results: 49 ms is 0 tenths, so with MinimumReadSize 0 no read would wait. The largest
 * accepted time-out is 25549 ms, which rounds to 255 tenths.
 */
#include "serial/serial_options.h"

#include <gtest/gtest.h>

namespace hav {
namespace {

// Every case starts from this set, which passes every check, so a case's edit alone decides its
// result.
SerialOptions Valid() {
  SerialOptions o;
  o.PortName = "/dev/ttyS1";
  o.BaudRate = 9600;
  o.DataBits = 8;
  o.StopBits = 1;
  o.ParityMode = 0;
  o.InterCharacterTimeout = 100;
  o.MinimumReadSize = 0;
  return o;
}

struct OptionCase {
  const char* name;
  void (*edit)(SerialOptions&);
  const char* error;  // "" = accepted
};

// Each row has a name for failure messages, an edit of the valid set, and the expected text. For
// example, 25550 ms rounds to 256 tenths and is refused, while MinimumReadSize 257 keeps low bits
// of 1 and is accepted with no time-out.
const OptionCase kCases[] = {
    {"defaults", [](SerialOptions&) {}, ""},
    {"timeout 40 rounds to 0 with min 0", [](SerialOptions& o) { o.InterCharacterTimeout = 40; },
     "invalid values for InterCharacterTimeout and MinimumReadSize"},
    {"timeout 49 rounds to 0", [](SerialOptions& o) { o.InterCharacterTimeout = 49; },
     "invalid values for InterCharacterTimeout and MinimumReadSize"},
    {"timeout 50 rounds up to 100", [](SerialOptions& o) { o.InterCharacterTimeout = 50; }, ""},
    {"timeout 0 with min 1", [](SerialOptions& o) { o.InterCharacterTimeout = 0, o.MinimumReadSize = 1; }, ""},
    // The port gets only the low 8 bits: 256 is 0 there, 257 is 1.
    {"min 256 is 0 on the port", [](SerialOptions& o) { o.InterCharacterTimeout = 0, o.MinimumReadSize = 256; },
     "invalid values for InterCharacterTimeout and MinimumReadSize"},
    {"min 257 is 1 on the port", [](SerialOptions& o) { o.InterCharacterTimeout = 0, o.MinimumReadSize = 257; }, ""},
    {"min 256 with a time-out", [](SerialOptions& o) { o.MinimumReadSize = 256; }, ""},
    {"timeout 25549 rounds to 25500", [](SerialOptions& o) { o.InterCharacterTimeout = 25549; }, ""},
    {"timeout 25550 rounds past 25500", [](SerialOptions& o) { o.InterCharacterTimeout = 25550; },
     "invalid value for InterCharacterTimeout"},
    {"timeout at uint32 max", [](SerialOptions& o) { o.InterCharacterTimeout = 0xFFFFFFFF; },
     "invalid value for InterCharacterTimeout"},
    {"stop bits 0", [](SerialOptions& o) { o.StopBits = 0; }, "invalid setting for StopBits"},
    {"stop bits 2", [](SerialOptions& o) { o.StopBits = 2; }, ""},
    {"stop bits 3", [](SerialOptions& o) { o.StopBits = 3; }, "invalid setting for StopBits"},
    {"parity -1", [](SerialOptions& o) { o.ParityMode = -1; }, "invalid setting for ParityMode"},
    {"parity 2", [](SerialOptions& o) { o.ParityMode = 2; }, ""},
    {"parity 3", [](SerialOptions& o) { o.ParityMode = 3; }, "invalid setting for ParityMode"},
    {"data bits 4", [](SerialOptions& o) { o.DataBits = 4; }, "invalid setting for DataBits"},
    {"data bits 5", [](SerialOptions& o) { o.DataBits = 5; }, ""},
    {"data bits 9", [](SerialOptions& o) { o.DataBits = 9; }, "invalid setting for DataBits"},
    // Check order: time-out/minimum, stop bits, parity, data bits.
    {"time-out before stop bits",
     [](SerialOptions& o) { o.InterCharacterTimeout = 0, o.StopBits = 0, o.ParityMode = 9, o.DataBits = 9; },
     "invalid values for InterCharacterTimeout and MinimumReadSize"},
    {"stop bits before parity", [](SerialOptions& o) { o.StopBits = 0, o.ParityMode = 9, o.DataBits = 9; },
     "invalid setting for StopBits"},
    {"parity before data bits", [](SerialOptions& o) { o.ParityMode = 9, o.DataBits = 9; },
     "invalid setting for ParityMode"},
    // Speed 0 (or no BaudRate key) would hang the line up; it comes last.
    {"speed 0", [](SerialOptions& o) { o.BaudRate = 0; }, "invalid setting for BaudRate"},
    {"data bits before speed", [](SerialOptions& o) { o.BaudRate = 0, o.DataBits = 9; },
     "invalid setting for DataBits"},
    // Nothing else is checked: any other speed, an empty name, RS-485 fields.
    {"speed and name unchecked", [](SerialOptions& o) { o.BaudRate = 1, o.PortName = ""; }, ""},
    {"any speed", [](SerialOptions& o) { o.BaudRate = 0xFFFFFFFF; }, ""},
};

TEST(ValidateSerialOptions, ChecksInOrderWithExactTexts) {
  for (const auto& c : kCases) {
    SerialOptions o = Valid();
    c.edit(o);
    Status s = ValidateSerialOptions(o);
    // An empty expected text means acceptance. Each message carries c.name, because the loop has
    // no SCOPED_TRACE to say which row failed.
    if (*c.error == '\0') {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.message();
    } else {
      EXPECT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.message(), c.error) << c.name;
    }
  }
}

// The cases fit (ms + 50) / 100 in integer division: 149 gives 1 and 150 gives 2. The uint64_t
// result lets 0xFFFFFFFF give 42949673 without wrapping.
TEST(TimeoutTenths, RoundsHalvesUpward) {
  const std::pair<uint32_t, uint64_t> cases[] = {{0, 0},   {49, 0},      {50, 1},      {149, 1},
                                                 {150, 2}, {25549, 255}, {25550, 256}, {0xFFFFFFFF, 42949673}};
  for (auto [ms, tenths] : cases) EXPECT_EQ(TimeoutTenths(ms), tenths) << ms;
}

}  // namespace
}  // namespace hav
