/*
 * Reads and writes per-address duplicate records in the TailerStore under a one-byte key that
 * holds the terminal address. duplicateValidate compares a frame's record with the stored one, and
 * saveduplicateValidate writes a record back.
 */
#include "protocol/duplicate.h"

#include "log/service_log.h"
#include "store/tailer_store.h"

namespace hav {

DuplicateRecord MakeDuplicateRecord(ByteSpan frame) {
  const size_t l = frame.size() > 1 ? frame[1] : 0;
  // For example, for 7E 04 aa E0 tt cs, L is 4, so the tailer is byte 4 (tt).
  const uint8_t tailer = l < frame.size() % 256 ? frame[l] : 0;
  const uint8_t c = frame.size() > 3 ? frame[3] : 0;
  return {tailer, NormalisedCode(c)};
}

DuplicateCheck DuplicateSuppressor::duplicateValidate(ByteSpan frame) {
  DuplicateCheck check;
  // frame[2] is read without a size check, so callers pass frames of at least three bytes.
  check.key = frame[2];
  check.record = MakeDuplicateRecord(frame);
  const Bytes key = {check.key};
  Result<Bytes> stored = store_.Get(key);
  if (!stored.ok()) {
    log_.Error("{} {}", store_.path(), stored.status.message());
    // A failed read is logged and tried once more; if the retry also fails, the frame counts as
    // new.
    stored = store_.Get(key);
  }
  // A stored value too short to be a record matches nothing.
  check.is_new = !stored.ok() || stored.value().size() < 2 || stored.value()[0] != check.record[0] ||
                 stored.value()[1] != check.record[1];
  return check;
}

void DuplicateSuppressor::saveduplicateValidate(uint8_t key, const DuplicateRecord& record) {
  if (Status s = store_.Set(Bytes{key}, record); !s.ok()) log_.Error("{} ", s.message());
}

}  // namespace hav
