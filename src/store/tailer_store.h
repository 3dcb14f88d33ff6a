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
// Cost: values are kept in memory while the store is open, so Get reads no
// file, and Set leaves out an index record write that would put back the
// very bytes already there (same place, size and second).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/clock.h"
#include "util/hex.h"
#include "util/status.h"

namespace hav {

class TailerStore {
 public:
  static constexpr const char* kKeyNotFound = "Error: key not found";

  // `clock` supplies the write time of the index records.
  explicit TailerStore(Clock& clock) : clock_(clock) {}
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
  // Owns one file descriptor.
  class File {
   public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    File& operator=(File&& o) noexcept;
    ~File() { Close(); }
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int Close();  // 0 or errno of close(2)

   private:
    int fd_ = -1;
  };

  struct Entry {
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t time = 0;  // of the index record on disk
    uint64_t index_position = 0;
    std::optional<Bytes> value;  // the bytes in the value file, once read or written
  };

  Status OpenLocked();
  Status CloseLocked();
  Status LoadIndexLocked();
  Status WriteValueLocked(const Bytes& key, ByteSpan value, Entry& entry);

  Clock& clock_;
  mutable std::mutex mu_;
  std::string path_;
  File value_file_;
  File index_file_;
  uint64_t value_end_ = 0;
  uint64_t index_end_ = 0;
  std::map<Bytes, Entry> keys_;
};

}  // namespace hav
