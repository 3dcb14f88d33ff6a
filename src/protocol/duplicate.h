// Duplicate suppression: remembers, per terminal address, the tailer byte and
// normalised code of the last answered frame (in the TailerStore), so a frame
// the terminal sends again because it missed the reply is recognised.
// Used by frame processing, on the dispatch task of the frame; frame dispatch
// runs one frame per address at a time, so a check and its save never
// interleave with another frame of the same address.
#pragma once

#include <array>
#include <cstdint>

#include "util/hex.h"

namespace hav {

class ServiceLog;
class TailerStore;

// The value stored under an address: {tailer byte, normalised code}.
using DuplicateRecord = std::array<uint8_t, 2>;

// E-codes and F-codes are one code: codes below 0xF0 get 0x10 added.
inline uint8_t NormalisedCode(uint8_t c) { return c >= 0xF0 ? c : static_cast<uint8_t>(c + 0x10); }

// The record of a frame: its tailer byte (index L; 0 when L lies outside
// the frame) and its normalised code.
DuplicateRecord MakeDuplicateRecord(ByteSpan frame);

struct DuplicateCheck {
  uint8_t key = 0;  // the address
  DuplicateRecord record{};
  bool is_new = true;
};

class DuplicateSuppressor {
 public:
  DuplicateSuppressor(TailerStore& store, ServiceLog& log) : store_(store), log_(log) {}

  // New unless the stored record of the address equals the frame's record.
  // An address with no stored record (or an unreadable one) is new; the
  // frame's own record is returned so that, once answered, its repetition is
  // recognised.
  DuplicateCheck duplicateValidate(ByteSpan frame);
  // Stores the record under the key; a failure is logged and otherwise ignored.
  void saveduplicateValidate(uint8_t key, const DuplicateRecord& record);

 private:
  TailerStore& store_;
  ServiceLog& log_;
};

}  // namespace hav
