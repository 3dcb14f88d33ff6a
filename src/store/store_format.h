// On-disk layout of the TailerStore index file, as pure encode/decode over
// bytes. Used by TailerStore (file I/O) and by the store's tests and tools.
//
// The store is two files:
//   value file  "<path>":      the values, byte for byte, nothing between them.
//   index file  "<path>.idx":  one key record per key, in the order the keys
//                              were first set; a record is rewritten in place
//                              when its key is set again.
// Key record (all numbers big-endian):
//   offset size  content
//   0      1     0x00
//   1      1     operation: 0 set, 1 deletion
//   2      4     offset of the value in the value file (unsigned)
//   6      4     size of the value in bytes (unsigned)
//   10     4     time of the last write, seconds since the Unix epoch, low 32 bits
//   14     2     length n of the key
//   16     n     the key
// Loading reads the records in order: a set makes its key point at the value
// (a later record for the same key wins), a deletion removes the key. A power
// cut or a bad sector can leave records that cannot be true (CheckRecord);
// loading ignores those as if they were not there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/hex.h"

namespace hav::store_format {

inline constexpr size_t kRecordHeaderSize = 16;
inline constexpr size_t kMaxKeySize = 0xFFFF;
inline constexpr uint8_t kOpSet = 0;
inline constexpr uint8_t kOpDelete = 1;

struct IndexRecord {
  uint8_t op = kOpSet;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t time = 0;
  Bytes key;
  uint8_t marker = 0x00;  // byte 0; the store only ever writes 0x00
  bool operator==(const IndexRecord&) const = default;
};

// The record's bytes (16 + key size). The key must be at most kMaxKeySize bytes.
Bytes EncodeIndexRecord(const IndexRecord& record);

// One whole record at the front of `bytes`, or nothing when `bytes` ends
// inside it.
std::optional<IndexRecord> DecodeIndexRecord(ByteSpan bytes);

struct LocatedRecord {
  IndexRecord record;
  uint64_t position;  // byte offset of the record in the index file
};

struct DecodedIndex {
  std::vector<LocatedRecord> records;  // every whole record, in file order
  uint64_t whole_length = 0;           // bytes covered by whole records
};

// Why a whole record cannot be trusted, or kNone when it can.
enum class RecordFault {
  kNone,
  kMarker,            // byte 0 is not 0x00
  kOperation,         // neither a set nor a deletion
  kValueOutsideFile,  // a set whose offset + size lies past the value file's end
};
RecordFault CheckRecord(const IndexRecord& record, uint64_t value_file_size);

// Every whole record of an index file's contents; a tail shorter than a
// record (a write cut short) is left out and not counted in whole_length.
DecodedIndex DecodeIndex(ByteSpan bytes);

}  // namespace hav::store_format
