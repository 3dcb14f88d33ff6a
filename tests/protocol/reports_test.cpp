/*
 * Checks how WeightRecords splits a frame's payload into seven-byte records by the frame's length
 * byte, and how DecodeKeyReport fills its fields. Records builds payloads in which record i holds
 * the weight byte i+1, so each decoded record can be told apart.
 */
#include "protocol/reports.h"

#include <gtest/gtest.h>

#include "protocol/device_frame.h"
#include "protocol/protocol_fixture.h"

namespace hav::testing {
namespace {

Bytes Records(int n) {
  Bytes p;
  for (int i = 0; i < n; ++i) {
    Bytes r =
        WeightRecordBytes(0x60, 0xDE, 0xA5, static_cast<uint8_t>(0x1E + i), 0x00, static_cast<uint8_t>(i + 1), 0x00);
    p.insert(p.end(), r.begin(), r.end());
  }
  return p;
}

TEST(WeightRecords, CountFollowsTheLengthByte) {
  // Worked case: a payload of 20 bytes holds 20 / 7 = 2 whole records; the 6 leftover bytes are
  // dropped.
  struct Case {
    size_t payload;
    size_t records;
  } cases[] = {{0, 0}, {6, 0}, {7, 1}, {20, 2}, {21, 3}};  // L = 4 + payload: 4, 10, 11, 24, 25
  for (const auto& c : cases) {
    // Three records make 21 bytes; resize either cuts them short or pads them with 0xEE up to the
    // case's payload length.
    Bytes payload = Records(3);
    payload.resize(c.payload, 0xEE);  // bytes past the whole records are not read
    const auto got = WeightRecords(MakeFrame(5, 0xF0, payload, 1));
    ASSERT_EQ(got.size(), c.records) << "L=" << 4 + c.payload;
    // Record i carries weight bytes 0x00, i+1 with flags 0x00, and the test expects it to decode
    // to exactly i+1.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].weight, static_cast<double>(i + 1));
  }
}

TEST(WeightRecords, DecodesTimeAndScaledWeight) {
  const auto got = WeightRecords(MakeFrame(5, 0xF0, WeightRecordBytes(), 1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].weight, 123.4);
  const uint8_t t[4] = {0x60, 0xDE, 0xA5, 0x1E};
  EXPECT_EQ(got[0].time, getDateTime(t));
}

TEST(WeightRecords, NeverReadsPastALyingLengthByte) {
  Bytes f = MakeFrame(5, 0xF0, Records(1), 1);
  // Byte 1 is the length byte. 0x40 claims 60 payload bytes, which is eight records, but only one
  // is present, so the count must be held to the bytes the frame really has.
  f[1] = 0x40;  // claims far more records than the frame holds
  EXPECT_EQ(WeightRecords(f).size(), 1u);
}

TEST(KeyReport, FieldsInProcNewButtonOrder) {
  const KeyReport k = DecodeKeyReport(MakeFrame(0x12, 0xE3, KeyPayload(), 1));
  EXPECT_EQ(k.address, 0x12);
  EXPECT_EQ(k.code, 0xE3);
  const uint8_t t[4] = {0x60, 0xDE, 0xA5, 0x1E};
  EXPECT_EQ(k.time, getDateTime(t));
  EXPECT_EQ(k.value1, 123.4);  // 04 D2, flags 0x20
  EXPECT_EQ(k.value2, 1.0);    // 00 0A, same flags
  EXPECT_EQ(k.byte13, 0x0D);
  EXPECT_EQ(k.byte14, 0x0E);
  EXPECT_EQ(k.byte15, 0x0F);
}

}  // namespace
}  // namespace hav::testing
