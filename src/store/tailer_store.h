// TailerStore: the small embedded key-value store on disk ("rectailer" and
// "rectailer.idx") that keeps each terminal's duplicate record and the send
// tailer counter across restarts. File layout in store/store_format.h.
//
// Used by frame processing (dispatch tasks, MQTT bridge) and the serial reader.
// Thread-safety: every Get, Set, SetPath and CloseAll runs whole under one
// mutex, so CloseAll at the end of a reader run never cuts an operation of a
// dispatch task short; the next operation opens the files again.
// Durability: Set writes through to the files without syncing; CloseAll
// syncs both files to the disk.
// A damaged index (a power cut, a bad sector) is never trusted: records that
// cannot be true are ignored on loading as if absent, with one error record
// naming the store and the number ignored. Get never reads, and Set never
// writes, outside the value file except by appending at its end.
// Cost: values are kept in memory while the store is open, so Get reads no
// file, and Set leaves out an index record write that would put back the
// very bytes already there (same place, size and second).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/store_format.h"
#include "util/clock.h"
#include "util/hex.h"
#include "util/status.h"
#include "util/unique_fd.h"

namespace hav {

class ServiceLog;
struct Health;

class TailerStore {
 public:
  static constexpr const char* kKeyNotFound = "Error: key not found";

  // `clock` supplies the write time of the index records; `log`, when given,
  // receives the error record about a damaged index.
  // `health`, when given, counts failed operations (a missing key is none).
  explicit TailerStore(Clock& clock, ServiceLog* log = nullptr, Health* health = nullptr)
      : clock_(clock), log_(log), health_(health) {}
  ~TailerStore();
  TailerStore(const TailerStore&) = delete;
  TailerStore& operator=(const TailerStore&) = delete;

  // Path of the value file; the index file is the same with ".idx". An open
  // store under another path is synced and closed first.
  void SetPath(std::string path);
  std::string path() const;

  // The value of `key`; the error kKeyNotFound when the key has none.
  Result<Bytes> Get(ByteSpan key);
  // Stores `value` under `key`, replacing any earlier value.
  Status Set(ByteSpan key, ByteSpan value);
  // Syncs and closes both files. Harmless when nothing is open.
  Status CloseAll();

  bool is_open() const;

 private:
  Result<Bytes> GetUncounted(ByteSpan key);
  Status SetUncounted(ByteSpan key, ByteSpan value);
  struct Entry {
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t time = 0;  // of the index record on disk
    uint64_t index_position = 0;
    // A damaged record of the key lies after the one loaded, at
    // index_position: the next Set rewrites it, so it cannot win a later load.
    bool record_stale = false;
    std::optional<Bytes> value;  // the bytes in the value file, once read or written
  };

  Status OpenLocked();
  Status CloseLocked();
  Status LoadIndexLocked();
  // Applies the whole records of the index; the number ignored as damaged.
  size_t ApplyRecordsLocked(std::vector<store_format::LocatedRecord>& records);
  Status WriteValueLocked(const Bytes& key, ByteSpan value, Entry& entry);

  Clock& clock_;
  ServiceLog* log_;
  Health* health_;
  mutable std::mutex mu_;
  std::string path_;
  unique_fd value_file_;
  unique_fd index_file_;
  uint64_t value_end_ = 0;
  uint64_t index_end_ = 0;
  std::map<Bytes, Entry> keys_;
  // Keys absent because their only record is damaged -> that record's
  // position; a Set of such a key writes its record there.
  std::map<Bytes, uint64_t> damaged_slots_;
};

}  // namespace hav
