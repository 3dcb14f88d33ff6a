/*
 * Checks the device frame helpers: the complement checksum over all bytes but the last, the
 * normalising of codes, and FrameView's field accessors. Each test feeds small literal frames and
 * compares against the expected values.
 */
#include "frame/device_frame.h"

#include <gtest/gtest.h>

#include <optional>

namespace hav {
namespace {

TEST(DeviceFrame, ChecksumIsComplementOfByteSum) {
  // 7E + 04 + 05 + F8 + 01 = 180. The low byte is 80, whose complement is 7F; the start byte
  // counts in the sum.
  EXPECT_EQ(ComplementSum(Bytes{0x7E, 0x04, 0x05, 0xF8, 0x01}), 0x7F);
  EXPECT_TRUE(ChecksumValid(Bytes{0x7E, 0x04, 0x05, 0xF8, 0x01, 0x7F}));
  EXPECT_FALSE(ChecksumValid(Bytes{0x7E, 0x04, 0x05, 0xF8, 0x01, 0x7E}));
  EXPECT_FALSE(ChecksumValid(Bytes{}));
}

TEST(DeviceFrame, FillChecksumRewritesOnlyTheLastByte) {
  Bytes f = {0x7E, 0x04, 0x05, 0x10, 0x01, 0xAB};
  FillChecksum(f);
  // 7E + 04 + 05 + 10 + 01 = 98, whose complement is 67; the old AB is not part of the sum.
  EXPECT_EQ(f, (Bytes{0x7E, 0x04, 0x05, 0x10, 0x01, 0x67}));
  Bytes empty;
  FillChecksum(empty);  // nothing to fill
  EXPECT_TRUE(empty.empty());
}

TEST(DeviceFrame, CodesOfFirstSendsNormaliseToTheirRepeats) {
  struct Row {
    uint8_t code, normalised;
  } rows[] = {{0xE0, 0xF0}, {0xE5, 0xF5}, {0xE8, 0xF8}, {0xEF, 0xFF}, {0xF1, 0xF1}, {0xA4, 0xA4}, {0x10, 0x10}};
  for (const Row& r : rows) {
    const Bytes f = {0x7E, 0x04, 0x05, r.code, 0x01, 0x00};
    EXPECT_EQ(FrameView(f).NormalisedCode(), r.normalised) << int(r.code);
  }
}

// The tailer sits at the index byte 1 names, as long as that lies inside.
TEST(DeviceFrame, ViewReadsFieldsAndTheTailerOnlyInsideTheFrame) {
  const Bytes f = {0x7E, 0x04, 0x05, 0xF8, 0x2A, 0x00};
  const FrameView v(f);
  // A 6-byte frame with declared length 4 matches, so a frame is the declared length plus 2 bytes.
  EXPECT_TRUE(v.HasHeader());
  EXPECT_TRUE(v.LengthMatches());
  EXPECT_EQ(v.DeclaredLength(), 4);
  EXPECT_EQ(v.Address(), 5);
  EXPECT_EQ(v.Code(), 0xF8);
  EXPECT_EQ(v.TailerIndex(), std::optional<size_t>(4));
  EXPECT_EQ(v.Tailer(), std::optional<uint8_t>(0x2A));

  struct Row {
    Bytes frame;
    std::optional<uint8_t> tailer;
    bool length_matches;
  } rows[] = {
      {{}, std::nullopt, false},
      {{0x7E}, std::nullopt, false},
      {{0x7E, 0x02}, std::nullopt, false},     // index 2 is past the end
      {{0x7E, 0x01}, 0x01, false},             // byte 1 itself
      {{0x7E, 0x02, 0x09, 0x33}, 0x09, true},  // L = 2: the tailer is the address byte
      {{0x7E, 0x04, 0x05, 0xF8, 0x2A}, 0x2A, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(FrameView(r.frame).Tailer(), r.tailer) << SpacedHex(r.frame);
    EXPECT_EQ(FrameView(r.frame).LengthMatches(), r.length_matches) << SpacedHex(r.frame);
  }
}

}  // namespace
}  // namespace hav
