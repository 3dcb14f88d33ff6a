/*
 * Tests the Modbus coil request the relay step writes, and DecideCoil, which reads an 0xA1
 * broadcast frame to choose a coil and whether to switch it on. SetCoil builds an eight-byte
 * request: slave, function 0x05, a two-byte coil address, 0xFF00 for on or 0x0000 for off, and
 * ModbusCrc16 with its low byte first. DecideCoil drives coil address − 1, so terminal 0 wraps to
 * 255. It switches the coil on only when both markers are present and the number in bytes 16 to 21
 * is greater than the threshold, and it never reads past the end of a short frame.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/coil_frame.h"

namespace hav {
namespace {

TEST(ModbusCrc16, MatchesTheStandardCheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(ModbusCrc16(ByteSpan(reinterpret_cast<const uint8_t*>(check.data()), check.size())), 0x4B37);
  // With no input the CRC keeps its starting value, 0xFFFF.
  EXPECT_EQ(ModbusCrc16(ByteSpan()), 0xFFFF);
}

TEST(SetCoil, BuildsWriteSingleCoilWithCrcLowByteFirst) {
  struct Case {
    uint8_t slave, coil;
    bool on;
    std::array<uint8_t, 8> want;
  } cases[] = {
      {1, 3, true, {0x01, 0x05, 0x00, 0x03, 0xFF, 0x00, 0x7C, 0x3A}},
      {1, 3, false, {0x01, 0x05, 0x00, 0x03, 0x00, 0x00, 0x3D, 0xCA}},
      {1, 0, true, {0x01, 0x05, 0x00, 0x00, 0xFF, 0x00, 0x8C, 0x3A}},
      {1, 255, false, {0x01, 0x05, 0x00, 0xFF, 0x00, 0x00, 0xFD, 0xFA}},
  };
  for (const Case& c : cases) {
    const auto got = SetCoil(c.slave, c.coil, c.on);
    EXPECT_EQ(got, c.want) << "coil " << int(c.coil) << (c.on ? " on" : " off");
    // The CRC over the whole frame of a valid request is zero.
    EXPECT_EQ(ModbusCrc16(got), 0);
  }
}

// A 0xA1 broadcast frame of terminal `addr`; the markers and the six-byte
// number field are put in place when given.
Bytes Broadcast(uint8_t addr, bool first_marker, bool second_marker, const std::string& field) {
  // Every byte not set below is 0x30, the character '0'. Byte 1 is 22, and no checksum is written.
  Bytes f(24, 0x30);
  f[0] = 0x7E;
  f[1] = 22;
  f[2] = addr;
  f[3] = 0xA1;
  if (first_marker) f[6] = 0xCB, f[7] = 0xAE;
  if (second_marker) f[14] = 0xC9, f[15] = 0xD9;
  // field must hold at least six characters; they go into bytes 16 to 21.
  for (size_t i = 0; i < 6; ++i) f[16 + i] = static_cast<uint8_t>(field[i]);
  return f;
}

// A decision is {coil, on, number read, number}. The number is read from byte 21 backwards until
// the first space, each character adding its distance from '0' times its place value. So "   -12"
// gives (45 − 48) × 100 + 1 × 10 + 2 = −288, and "12345 " stops at once with 0.
TEST(DecideCoil, FollowsMarkersNumberAndThreshold) {
  struct Case {
    const char* what;
    Bytes frame;
    int32_t relay_dev;
    CoilDecision want;
  } cases[] = {
      {"no first marker: off, number not read", Broadcast(4, false, true, "999999"), 0, {3, false, false, 0}},
      {"number equal to threshold: off", Broadcast(4, true, true, "  1000"), 1000, {3, false, true, 1000}},
      {"one more: on", Broadcast(4, true, true, "  1001"), 1000, {3, true, true, 1001}},
      {"spaces then digits", Broadcast(4, true, true, "   123"), 100, {3, true, true, 123}},
      {"six digits", Broadcast(4, true, true, "999999"), 999998, {3, true, true, 999999}},
      {"space at byte 21 gives 0", Broadcast(4, true, true, "12345 "), -1, {3, true, true, 0}},
      {"threshold compared signed", Broadcast(4, true, true, "     0"), -5, {3, true, true, 0}},
      {"second marker missing: off", Broadcast(4, true, false, "999999"), 0, {3, false, true, 999999}},
      {"terminal 1 drives coil 0", Broadcast(1, true, true, "    10"), 5, {0, true, true, 10}},
      {"terminal 0 drives coil 255", Broadcast(0, true, true, "    10"), 5, {255, true, true, 10}},
      {"a minus sign counts as its distance from '0'", Broadcast(4, true, true, "   -12"), 0, {3, false, true, -288}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideCoil(c.frame, c.relay_dev), c.want) << c.what;
  }
}

TEST(DecideCoil, ShortFramesAreNeverReadPastTheirEnd) {
  const Bytes full = Broadcast(4, true, true, "  5000");
  // Every prefix from 0 bytes up to one short of the number field's end.
  for (size_t len = 0; len < kMarkedFrameMin; ++len) {
    const Bytes prefix(full.begin(), full.begin() + static_cast<long>(len));
    const auto d = DecideCoil(prefix, 0);
    // Up to and including kTerminalAddrPos there is no terminal address byte, so there is no coil
    // to decide.
    if (len <= kTerminalAddrPos) {
      EXPECT_FALSE(d) << "no terminal address in " << len << " bytes";
    } else {
      ASSERT_TRUE(d) << len;
      // Once the address byte is present, the coil comes from terminal 4 and is switched off, with
      // no number read.
      EXPECT_EQ(*d, (CoilDecision{3, false, false, 0})) << "too short for the markers: off, len " << len;
    }
  }
  const Bytes exact(full.begin(), full.begin() + kMarkedFrameMin);
  EXPECT_EQ(DecideCoil(exact, 0), (CoilDecision{3, true, true, 5000}));
}

}  // namespace
}  // namespace hav
