/*
 * Turns index records into bytes and back, with every number big-endian. DecodeIndex walks a
 * buffer one record at a time, using each record's key length to find the next record, and stops
 * at the first record that is not complete. Decoding accepts any marker and operation; CheckRecord
 * judges a decoded record separately against the value file's size.
 */
#include "store/store_format.h"

namespace hav::store_format {
namespace {

// Big-endian, most significant byte first.
void PutU32(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The caller must ensure bytes at through at + 3 exist; DecodeIndexRecord checks the header length
// first.
uint32_t GetU32(ByteSpan b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | uint32_t{b[at + 3]};
}

}  // namespace

Bytes EncodeIndexRecord(const IndexRecord& record) {
  Bytes out;
  out.reserve(kRecordHeaderSize + record.key.size());
  out.push_back(record.marker);
  out.push_back(record.op);
  PutU32(out, record.offset);
  PutU32(out, record.size);
  PutU32(out, record.time);
  // The length field holds only 16 bits, which is why the key must fit in kMaxKeySize.
  const auto n = static_cast<uint16_t>(record.key.size());
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), record.key.begin(), record.key.end());
  return out;
}

std::optional<IndexRecord> DecodeIndexRecord(ByteSpan bytes) {
  if (bytes.size() < kRecordHeaderSize) return std::nullopt;
  // Bytes 14 and 15 give the key length, read before the key itself is checked.
  const size_t n = size_t{bytes[14]} << 8 | bytes[15];
  // The subtraction cannot wrap, as the size is at least the header size here.
  if (bytes.size() - kRecordHeaderSize < n) return std::nullopt;
  IndexRecord r;
  r.marker = bytes[0];
  r.op = bytes[1];
  r.offset = GetU32(bytes, 2);
  r.size = GetU32(bytes, 6);
  r.time = GetU32(bytes, 10);
  r.key.assign(bytes.begin() + kRecordHeaderSize, bytes.begin() + static_cast<ptrdiff_t>(kRecordHeaderSize + n));
  return r;
}

RecordFault CheckRecord(const IndexRecord& record, uint64_t value_file_size) {
  if (record.marker != 0x00) return RecordFault::kMarker;
  // A deletion returns before the size check, so its offset and size are never compared with the
  // value file.
  if (record.op == kOpDelete) return RecordFault::kNone;  // names no value
  if (record.op != kOpSet) return RecordFault::kOperation;
  // Summed in 64 bits: offset + size can pass 2^32 in a damaged record.
  if (uint64_t{record.offset} + record.size > value_file_size) return RecordFault::kValueOutsideFile;
  return RecordFault::kNone;
}

DecodedIndex DecodeIndex(ByteSpan bytes) {
  DecodedIndex out;
  size_t pos = 0;
  // The loop ends when the rest is shorter than a header or than the key its header declares.
  while (auto r = DecodeIndexRecord(bytes.subspan(pos))) {
    const size_t len = kRecordHeaderSize + r->key.size();
    out.records.push_back({std::move(*r), pos});
    pos += len;
  }
  // pos is where the first incomplete record begins, or the end of the buffer when there is none.
  out.whole_length = pos;
  return out;
}

}  // namespace hav::store_format
