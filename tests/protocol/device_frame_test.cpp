/*
 * Checks the frame helpers on their own, without a processor: the acknowledgement and clock
 * replies, the length check that decides whether a frame's handler may read it, the four-byte
 * packed date in both directions, and the signed scaled value. Each table-driven test labels its
 * rows through the stream or SCOPED_TRACE, so a failure names the row. The date tests depend on
 * the fixed CET zone with summer time that FixedWallTime installs.
 */
#include "protocol/device_frame.h"

#include <gtest/gtest.h>

#include "protocol/protocol_fixture.h"
#include "support/local_time.h"
#include "util/local_time.h"

namespace hav {
namespace {

TEST(DeviceFrame, AckReplyFillsAddressAndTailer) {
  // Only the address and the tailer differ between the two expected replies; every other byte is
  // the same.
  EXPECT_EQ(AckReply(0x1D, 0x0F), *DecodeHex("7E041d100f00"));
  EXPECT_EQ(AckReply(0x05, 0x3A), *DecodeHex("7E0405103a00"));
}

TEST(DeviceFrame, ShapeFitsOnlyWhatTheHandlerReads) {
  using testing::MakeFrame;
  struct Case {
    const char* name;
    Bytes frame;
    bool fits;
  } cases[] = {
      {"weight L=4", MakeFrame(5, 0xF0, {}, 1), true},
      {"weight L=3", {0x7E, 0x03, 0x05, 0xF0, 0x01}, false},
      {"E0 weight L=2", {0x7E, 0x02, 0x05, 0xE0}, false},
      {"key report 16 bytes", {0x7E, 0x0E, 5, 0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"key report 15 bytes", {0x7E, 0x0D, 5, 0xE1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"clock 5 bytes", {0x7E, 0x03, 5, 0xF8, 0x01}, true},
      {"clock 4 bytes", {0x7E, 0x02, 5, 0xE8}, false},
      {"length not L+2", {0x7E, 0x00, 0x05, 0xF8, 0x01, 0x02}, false},
      {"L beyond the end", {0x7E, 0x09, 0x05, 0x10, 0x01}, false},
      {"other code", MakeFrame(5, 0x10, {}, 1), true},
      {"3 bytes", {0x7E, 0x01, 0x05}, false},
  };
  // A frame fits only when its length is exactly L+2 and it is long enough for its code's handler.
  // MakeFrame with an empty payload gives L=4 and six bytes, which is enough for a weight report.
  // The key report needs 16 bytes and the clock request needs 5, and the rows test these limits
  // under both F and E codes.
  for (const auto& c : cases) EXPECT_EQ(FrameShapeFits(c.frame), c.fits) << c.name;
}

TEST(DeviceFrame, GetDateTimeNormalisesTheCalendarInLocalTime) {
  (void)testing::FixedWallTime();  // fixes the zone
  struct Case {
    const char* name;
    uint8_t b[4];
    int year, month, day, hour, minute, second, offset;
  } cases[] = {
      {"plain", {0x60, 0xDE, 0xA5, 0x1E}, 2024, 3, 15, 10, 20, 30, 3600},
      {"summer time", {0x61, 0xC2, 0xC0, 0x00}, 2024, 7, 1, 12, 0, 0, 7200},
      {"day 0 of month 1", {0x00, 0x40, 0x00, 0x00}, 1999, 12, 31, 0, 0, 0, 3600},
      {"month 0", {0x60, 0x1E, 0x00, 0x00}, 2023, 12, 15, 0, 0, 0, 3600},
      {"month 13", {0x63, 0x42, 0x00, 0x00}, 2025, 1, 1, 0, 0, 0, 3600},
      {"31 April", {0x61, 0x3E, 0x00, 0x00}, 2024, 5, 1, 0, 0, 0, 7200},
      {"hour 31", {0x60, 0xDF, 0xF0, 0x00}, 2024, 3, 16, 7, 0, 0, 3600},
      {"minute and second 63", {0x60, 0xDE, 0xAF, 0xFF}, 2024, 3, 15, 11, 4, 3, 3600},
      {"after 2038", {0xFC, 0x42, 0x00, 0x00}, 2063, 1, 1, 0, 0, 0, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timestamp t = getDateTime(c.b);
    // 64-bit local fields, as the database binds them (also past 2038).
    const CivilTime local = ToLocalCivil(t);
    EXPECT_EQ(local.year, c.year);
    EXPECT_EQ(local.month, c.month);
    EXPECT_EQ(local.day, c.day);
    EXPECT_EQ(local.hour, c.hour);
    EXPECT_EQ(local.minute, c.minute);
    EXPECT_EQ(local.second, c.second);
    // The offset is 3600 in winter and 7200 in summer. Normalised dates such as 31 April, which
    // lands in May, take the offset of the date they land on.
    EXPECT_EQ(t.utc_offset_seconds, c.offset);
    // getDateTime must yield whole seconds, with no sub-second remainder.
    EXPECT_EQ(t.instant.time_since_epoch() % std::chrono::seconds(1), std::chrono::nanoseconds(0));
    // Hosts whose time_t ends in 2038 take the 64-bit path for later dates;
    // both paths agree.
    const PackedFields f = UnpackDateTime(c.b);
    // Rebuilding the timestamp from the unpacked fields through LocalTimestamp must give the same
    // value, which ties getDateTime to that one conversion.
    EXPECT_EQ(t, LocalTimestamp(CivilTime{f.year, f.month, f.day, f.hour, f.minute, f.second, 0}));
  }
}

TEST(DeviceFrame, PackDateTimeFollowsTheByteFormulas) {
  struct Case {
    int year, month, day, hour, minute, second;
    Bytes want;
  } cases[] = {
      {2024, 3, 15, 10, 20, 30, {0x60, 0xDE, 0xA5, 0x1E}},
      {2024, 12, 31, 23, 59, 59, {0x63, 0x3F, 0x7E, 0xFB}},
      {2064, 1, 1, 0, 0, 0, {0x00, 0x42, 0x00, 0x00}},  // wraps to year 2000
  };
  for (const auto& c : cases) {
    const std::tm tm = testing::LocalTm(c.year, c.month, c.day, c.hour, c.minute, c.second);
    uint8_t out[4];
    PackDateTime(tm, out);
    EXPECT_EQ(Bytes(out, out + 4), c.want) << c.year;
  }
}

TEST(DeviceFrame, ClockReplyCarriesTimeTailerAndChecksum) {
  const std::tm tm = testing::LocalTm(2024, 3, 15, 10, 20, 30);
  EXPECT_EQ(EncodeHex(BuildClockReply(0x05, tm, 3)), "7e08051860dea51e0358");
  // With tailer 0x13, byte 8 holds 0x03, so only the low four bits of the tailer are sent.
  EXPECT_EQ(BuildClockReply(0x05, tm, 0x13)[8], 0x03);
}

TEST(DeviceFrame, ScaledValueSignPlacesAndWrap) {
  struct Case {
    uint8_t hi, lo, flags;
    double want;
  } cases[] = {
      {0x04, 0xD2, 0xA0, -123.4},   {0x04, 0xD2, 0x40, 12.34},  {0x80, 0x00, 0x00, -32768.0},
      {0x00, 0x00, 0x80, 0.0},      {0x30, 0x39, 0x60, 12.345}, {0xFF, 0xFF, 0x00, -1.0},
      {0x80, 0x00, 0x80, -32768.0}, {0x00, 0x0A, 0x1F, 10.0},  // unused bits ignored
  };
  for (const auto& c : cases) {
    double got = ScaledValue(c.hi, c.lo, c.flags);
    // Same divisions as the terminals' values are defined by, so exact.
    double want = c.want;
    EXPECT_DOUBLE_EQ(got, want) << int(c.hi) << " " << int(c.lo) << " " << int(c.flags);
  }
  // A zero magnitude with the 0x80 flag must come out as +0.0, not -0.0; EXPECT_DOUBLE_EQ alone
  // treats the two as equal.
  EXPECT_FALSE(std::signbit(ScaledValue(0, 0, 0x80)));
}

}  // namespace
}  // namespace hav
