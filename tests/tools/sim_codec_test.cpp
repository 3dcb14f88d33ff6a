// The simulator's own reading of the protocol, checked against the worked
// examples of the terminal protocol.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "sim/device_frame.h"
#include "support/hex_text.h"
#include "support/local_time.h"

namespace havsim {
namespace {

using hav::testing::HexBytes;
using hav::testing::LocalTm;

// Spaced hex text of the bytes, the form that the expected strings use.
std::string S(ByteSpan b) { return hav::SpacedHex(b); }

TEST(PackedDateTimeTest, EncodesAndDecodesKnownTimes) {
  struct Row {
    std::tm t;
    const char* packed;
  } rows[] = {{LocalTm(2024, 3, 15, 10, 20, 30), "60 DE A5 1E"}, {LocalTm(2024, 12, 31, 23, 59, 59), "63 3F 7E FB"}};
  for (auto& r : rows) {
    auto packed = PackDateTime(r.t);
    EXPECT_EQ(S(packed), r.packed);
    std::tm copy = r.t;
    // mktime reads the local time fields, so the unpacked value is compared with the same moment
    // in the process's time zone; a copy is passed because mktime normalises its argument.
    EXPECT_EQ(UnpackDateTime(packed), std::mktime(&copy)) << r.packed;
  }
  // Day 0 borrows from the month before.
  std::tm eve = LocalTm(1999, 12, 31, 0, 0, 0);
  // A packed value whose day field is zero decodes to the last day of the previous month, here 31
  // December 1999.
  EXPECT_EQ(UnpackDateTime(HexBytes("00 40 00 00")), std::mktime(&eve));
}

TEST(DeviceFrameTest, ReportLayouts) {
  EXPECT_EQ(S(ClockRequest(0x05, 0x01)), "7E 04 05 F8 01 7F");
  EXPECT_EQ(S(CommandAck(0x05, 0x3A)), "7E 04 05 A4 3A " + S(Bytes{ComplementSum(HexBytes("7E 04 05 A4 3A"))}));

  std::time_t t = std::time(nullptr);
  Bytes w = WeightReport(7, 0x21, {{t, 1234, 0x20}, {t, 5, 0}, {t, 0xFFFF, 0xE0}});
  ASSERT_EQ(w.size(), 27u);
  // The length byte is the frame size minus two: 27 bytes give 25, and (25 - 4) / 7 gives the
  // three readings.
  EXPECT_EQ(w[1], 25);
  EXPECT_EQ(w[3], 0xF0);
  EXPECT_EQ(w[25], 0x21);
  // The first reading, 1234 = 0x04D2, followed by its 0x20 byte.
  EXPECT_EQ(S(ByteSpan(w).subspan(8, 3)), "04 D2 20");
  EXPECT_TRUE(ChecksumValid(w));

  Bytes k = KeyReport(3, 0x44, {t, 0x0102, 0x0304, 0x40, 0xA, 0xB, 0xC});
  ASSERT_EQ(k.size(), 18u);
  EXPECT_EQ(k[1], 16);
  EXPECT_EQ(S(ByteSpan(k).subspan(8, 8)), "01 02 03 04 40 0A 0B 0C");
  EXPECT_EQ(FrameView(k).Tailer(), 0x44);
  EXPECT_TRUE(ChecksumValid(k));
}

TEST(PlainFrameReaderTest, CutsFramesAcrossReads) {
  PlainFrameReader r;
  // The leading 00 is skipped, and length byte 03 makes a five-byte frame; the trailing 7E 04 05
  // waits for more bytes.
  auto first = r.Feed(HexBytes("00 7E 7E 03 FF AA D5 7E 04 05"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(S(first[0]), "7E 03 FF AA D5");
  auto second = r.Feed(HexBytes("10 7E 67 7E 03"));  // a 7E inside a frame is data
  ASSERT_EQ(second.size(), 1u);
  // Length 04 makes a six-byte frame, and the trailing 7E 03 stays buffered for the next Feed.
  EXPECT_EQ(S(second[0]), "7E 04 05 10 7E 67");
}

}  // namespace
}  // namespace havsim
