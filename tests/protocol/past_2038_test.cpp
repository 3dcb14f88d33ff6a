// Frame processing on a host clock past 2038-01-19 (the end of a 32-bit
// time_t): the clock reply carries the local time and the store records the
// time of its write. Runs on the 32-bit target under qemu-arm as well.
#include <gtest/gtest.h>

#include "protocol/protocol_fixture.h"
#include "store/store_format.h"
#include "util/local_time.h"

namespace hav::testing {
namespace {

// 2040-02-29 12:34:56 in the fixture's local zone (CET, UTC+1 in winter).
std::chrono::system_clock::time_point Local2040() {
  const Timestamp t = LocalTimestamp(CivilTime{2040, 2, 29, 12, 34, 56, 0});
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.instant);
}

TEST_F(ProtocolTest, ClockReplyAndStoreRecordTimeIn2040) {
  clock.SetWall(Local2040());
  // 40 << 2 | 2 >> 2, (2 & 3) << 6 | 29 << 1 | 12 >> 4, (12 & 15) << 4 | 34 >> 2, (34 & 3) << 6 | 56
  const Bytes reply = processor.getF8(5, 0x00);
  EXPECT_EQ(SpacedHex(ByteSpan(reply).subspan(4, 4)), "A0 BA C8 B8");
  EXPECT_EQ(Process(MakeFrame(5, 0xF8, {0x00}, 0x09)).substr(8, 8), "a0bac8b8");

  // Each index record (the counter's, the terminal's duplicate record) holds
  // its write's time, seconds since the epoch (2040-02-29 11:34:56 UTC), in
  // its unsigned 32-bit field.
  ASSERT_TRUE(store.CloseAll().ok());
  const store_format::DecodedIndex index = store_format::DecodeIndex(ReadFileBytes(dir.File("rectailer") + ".idx"));
  ASSERT_EQ(index.records.size(), 2u);
  for (const auto& r : index.records) EXPECT_EQ(r.record.time, 2214128096u);
}

}  // namespace
}  // namespace hav::testing
