/*
 * Checks the binary layout of the store's index. A record encodes to a fixed header plus its key
 * and decodes back to an equal record. A concatenated index decodes only its whole records, each
 * with its byte position. CheckRecord sorts out records that cannot describe a value in a value
 * file of a given size.
 */
#include "store/store_format.h"

#include <gtest/gtest.h>

namespace hav::store_format {
namespace {

Bytes Key(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

TEST(StoreFormat, EncodesRecordBigEndianWithKeyBehind) {
  IndexRecord r{kOpSet, 0x01020304, 0x00000102, 0x65F3B06E, Key("SendTailer")};
  // The 16 header bytes are byte 0 (the marker, zero by default) and the operation byte (kOpSet
  // gives 0x00). Then come offset, size and the fourth field as 32-bit big-endian, and a 16-bit
  // key length, 0x000A for the ten key bytes.
  Bytes want = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x01, 0x02, 0x65, 0xF3, 0xB0, 0x6E, 0x00, 0x0A};
  Bytes key = Key("SendTailer");
  want.insert(want.end(), key.begin(), key.end());
  EXPECT_EQ(EncodeIndexRecord(r), want);
  auto back = DecodeIndexRecord(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(StoreFormat, DeletionAndEmptyKeyRoundTrip) {
  for (const IndexRecord& r : {IndexRecord{kOpDelete, 7, 2, 1, {0x05}}, IndexRecord{kOpSet, 0, 0, 0, {}}}) {
    Bytes b = EncodeIndexRecord(r);
    EXPECT_EQ(b.size(), kRecordHeaderSize + r.key.size());
    EXPECT_EQ(DecodeIndexRecord(b), r);
  }
}

TEST(StoreFormat, IndexCutAtEveryLengthKeepsWholeRecordsOnly) {
  // These encode to 17, 26 and 17 bytes, so ends holds 17, 43 and 60, and a cut at 42 must give
  // one record with whole_length 17.
  std::vector<IndexRecord> recs = {
      {kOpSet, 0, 2, 10, {0x05}}, {kOpSet, 2, 1, 11, Key("SendTailer")}, {kOpDelete, 0, 0, 12, {0x05}}};
  Bytes file;
  std::vector<size_t> ends;
  for (const auto& r : recs) {
    Bytes b = EncodeIndexRecord(r);
    file.insert(file.end(), b.begin(), b.end());
    ends.push_back(file.size());
  }
  for (size_t cut = 0; cut <= file.size(); ++cut) {
    DecodedIndex d = DecodeIndex(ByteSpan(file).first(cut));
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    ASSERT_EQ(d.records.size(), whole) << "cut at " << cut;
    EXPECT_EQ(d.whole_length, whole ? ends[whole - 1] : 0) << "cut at " << cut;
    for (size_t i = 0; i < whole; ++i) {
      EXPECT_EQ(d.records[i].record, recs[i]);
      EXPECT_EQ(d.records[i].position, i ? ends[i - 1] : 0);
    }
  }
}

// Loading ignores records that cannot be true; the sum offset + size is taken
// without 32-bit wrap-around, and a value ending exactly at the end is whole.
TEST(StoreFormat, CheckRecordFindsImpossibleRecords) {
  struct Row {
    IndexRecord record;
    RecordFault want;
  } rows[] = {
      {{kOpSet, 0, 2, 0, {0x05}}, RecordFault::kNone},
      {{kOpSet, 5, 2, 0, {0x05}}, RecordFault::kNone},
      {{kOpSet, 7, 0, 0, {0x05}}, RecordFault::kNone},
      {{kOpSet, 6, 2, 0, {0x05}}, RecordFault::kValueOutsideFile},
      {{kOpSet, 8, 0, 0, {0x05}}, RecordFault::kValueOutsideFile},
      {{kOpSet, 0, 0xFFFFFFFF, 0, {0x05}}, RecordFault::kValueOutsideFile},
      {{kOpSet, 0xFFFFFFFE, 2, 0, {0x05}}, RecordFault::kValueOutsideFile},
      {{kOpDelete, 0xFFFFFFFF, 0xFFFFFFFF, 0, {0x05}}, RecordFault::kNone},
      {{2, 0, 2, 0, {0x05}}, RecordFault::kOperation},
      {{0xFF, 0, 2, 0, {0x05}}, RecordFault::kOperation},
      {{kOpSet, 0, 2, 0, {0x05}, 0x01}, RecordFault::kMarker},
      {{kOpDelete, 0, 0, 0, {0x05}, 0x80}, RecordFault::kMarker},
  };
  for (const Row& r : rows) {
    // The 7 is the value-file size, so a set must end at or before byte 7: 5+2 and 7+0 pass while
    // 6+2 and 8+0 fail. Deletions get no range check, and a nonzero marker gives kMarker whatever
    // the other fields.
    EXPECT_EQ(CheckRecord(r.record, 7), r.want)
        << "op " << int{r.record.op} << " offset " << r.record.offset << " size " << r.record.size;
    // Byte 0 survives decoding, so a damaged one is seen.
    EXPECT_EQ(DecodeIndexRecord(EncodeIndexRecord(r.record)), r.record);
  }
}

}  // namespace
}  // namespace hav::store_format
