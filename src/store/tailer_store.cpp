/*
 * Keeps values at offsets in the value file and, in the index file, records placing each key's
 * value. The first Get or Set opens both files and replays the index into keys_, setting damaged
 * records aside in damaged_slots_; CloseAll syncs, closes and clears it all. Set writes the value
 * in place or at the end, then writes the key's index record over its old one, over a damaged
 * slot, or at the end. Helpers named *Locked expect mu_ held.
 */
#include "store/tailer_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "log/service_log.h"
#include "metrics/health.h"
#include "store/store_format.h"

namespace hav {
namespace {

// Largest file position usable both by the 32-bit offsets of the format and
// by off_t of the platform (32 bits on some targets).
constexpr uint64_t kMaxPosition =
    std::min<uint64_t>(std::numeric_limits<uint32_t>::max(), static_cast<uint64_t>(std::numeric_limits<off_t>::max()));

Status IoError(const char* op, const std::string& path, int err) {
  return Status::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Loops because pwrite may write fewer bytes than asked, continuing at at + done; EINTR retries
// the same write.
Status WriteAll(int fd, ByteSpan data, uint64_t at, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    // Both callers first check that at plus the size stays within kMaxPosition, so the off_t cast
    // cannot overflow.
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Reads up to data.size() bytes; the count actually read (less at end of file).
Result<size_t> ReadAll(int fd, std::span<uint8_t> data, uint64_t at, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result<size_t>::Fail(IoError("read", path, errno));
    }
    // A zero read is end of file: the short count is returned, not an error, and callers compare
    // it with the size they asked for.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

Result<uint64_t> FileSize(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Result<uint64_t>::Fail(IoError("stat", path, errno));
  return {static_cast<uint64_t>(st.st_size), {}};
}

}  // namespace

TailerStore::~TailerStore() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

void TailerStore::SetPath(std::string path) {
  std::lock_guard lock(mu_);
  if (path == path_) return;
  // Closed before the change, so sync and close errors name the old files and no key of the old
  // store survives.
  CloseLocked();
  path_ = std::move(path);
}

std::string TailerStore::path() const {
  std::lock_guard lock(mu_);
  return path_;
}

bool TailerStore::is_open() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(value_file_);
}

Status TailerStore::CloseAll() {
  std::lock_guard lock(mu_);
  return CloseLocked();
}

// Carries on after a failure, so both descriptors are always reset and the maps cleared; only the
// first error is returned.
Status TailerStore::CloseLocked() {
  Status first;
  const std::string index_path = path_ + ".idx";
  auto note = [&first](Status s) {
    if (first.ok() && !s.ok()) first = std::move(s);
  };
  if (value_file_ && ::fsync(value_file_.get()) != 0) note(IoError("sync", path_, errno));
  if (index_file_ && ::fsync(index_file_.get()) != 0) note(IoError("sync", index_path, errno));
  if (int err = value_file_.reset()) note(IoError("close", path_, err));
  if (int err = index_file_.reset()) note(IoError("close", index_path, err));
  keys_.clear();
  damaged_slots_.clear();
  value_end_ = index_end_ = 0;
  return first;
}

Status TailerStore::OpenLocked() {
  if (value_file_) return {};
  if (path_.empty()) return Status::Error("open: the store has no path");
  std::error_code ec;  // a failed directory creation shows up in the open below
  auto dir = std::filesystem::path(path_).parent_path();
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);

  const std::string index_path = path_ + ".idx";
  unique_fd value(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!value) return IoError("open", path_, errno);
  unique_fd index(::open(index_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  // The value descriptor is still local here, so this failure leaves no member set.
  if (!index) return IoError("open", index_path, errno);
  auto size = FileSize(value.get(), path_);
  if (!size.ok()) return size.status;

  value_file_ = std::move(value);
  index_file_ = std::move(index);
  // Set before loading, since each index record is checked against the value file's length.
  value_end_ = size.value();
  Status loaded = LoadIndexLocked();
  // A failed load leaves the store closed, so the next Get or Set retries the whole open.
  if (!loaded.ok()) {
    value_file_.reset();
    index_file_.reset();
    keys_.clear();
  }
  return loaded;
}

Status TailerStore::LoadIndexLocked() {
  const std::string index_path = path_ + ".idx";
  auto size = FileSize(index_file_.get(), index_path);
  if (!size.ok()) return size.status;
  if (size.value() > kMaxPosition) return Status::Error(fmt::format("open {}: index file too large", index_path));
  Bytes raw(static_cast<size_t>(size.value()));
  auto got = ReadAll(index_file_.get(), raw, 0, index_path);
  if (!got.ok()) return got.status;
  raw.resize(got.value());

  store_format::DecodedIndex index = store_format::DecodeIndex(raw);
  size_t ignored = ApplyRecordsLocked(index.records);
  // Example: 100 bytes read with whole_length 88 counts the trailing 12 bytes as one ignored
  // record.
  if (index.whole_length < raw.size()) ++ignored;  // the record cut short below
  if (ignored > 0 && log_) {
    log_->Error("{} {}", path_, fmt::format("damaged index: {} record(s) ignored", ignored));
  }
  // A record cut short by a power loss is dropped from the file, so that the
  // next appended record starts on a record boundary.
  if (index.whole_length < raw.size() && ::ftruncate(index_file_.get(), static_cast<off_t>(index.whole_length)) != 0) {
    return IoError("truncate", index_path, errno);
  }
  index_end_ = index.whole_length;
  return {};
}

// Replays records in file order, so a key's last whole record wins and a later delete removes it;
// each record's position is kept so Set can rewrite that record in place.
size_t TailerStore::ApplyRecordsLocked(std::vector<store_format::LocatedRecord>& records) {
  keys_.clear();
  damaged_slots_.clear();
  size_t ignored = 0;
  for (auto& [rec, position] : records) {
    if (store_format::CheckRecord(rec, value_end_) != store_format::RecordFault::kNone) {
      ++ignored;
      // Its key (when the key bytes are whole) is set again by the next Set
      // at this place, so the damaged record is replaced, not outlived.
      auto it = keys_.find(rec.key);
      // A good earlier record keeps its value, but the entry now points at the damaged record and
      // is marked stale, so the next Set overwrites the damaged one.
      if (it != keys_.end()) {
        it->second.index_position = position;
        it->second.record_stale = true;
      } else {
        damaged_slots_[std::move(rec.key)] = position;
      }
      continue;
    }
    damaged_slots_.erase(rec.key);
    if (rec.op == store_format::kOpDelete) {
      keys_.erase(rec.key);
    } else {
      keys_[std::move(rec.key)] = Entry{rec.offset, rec.size, rec.time, position, false, std::nullopt};
    }
  }
  return ignored;
}

Result<Bytes> TailerStore::Get(ByteSpan key) {
  Result<Bytes> got = GetUncounted(key);
  if (health_ && !got.ok() && got.status.message() != kKeyNotFound) health_->metrics.store_errors.Add();
  return got;
}

Status TailerStore::Set(ByteSpan key, ByteSpan value) {
  Status st = SetUncounted(key, value);
  if (health_ && !st.ok()) health_->metrics.store_errors.Add();
  return st;
}

Result<Bytes> TailerStore::GetUncounted(ByteSpan key) {
  std::lock_guard lock(mu_);
  if (Status s = OpenLocked(); !s.ok()) return Result<Bytes>::Fail(std::move(s));
  auto it = keys_.find(Bytes(key.begin(), key.end()));
  if (it == keys_.end()) return Result<Bytes>::Fail(kKeyNotFound);
  Entry& entry = it->second;
  if (entry.value) return {*entry.value, {}};
  // Never allocate more than the value file holds.
  if (uint64_t{entry.offset} + entry.size > value_end_) {
    return Result<Bytes>::Fail(fmt::format("read {}: value beyond end of file", path_));
  }
  Bytes value(entry.size);
  auto got = ReadAll(value_file_.get(), value, entry.offset, path_);
  if (!got.ok()) return Result<Bytes>::Fail(std::move(got.status));
  // Fewer bytes than the entry's size means the file ended before the value did.
  if (got.value() != value.size()) return Result<Bytes>::Fail(fmt::format("read {}: value beyond end of file", path_));
  entry.value = value;
  return {std::move(value), {}};
}

Status TailerStore::SetUncounted(ByteSpan key, ByteSpan value) {
  if (key.size() > store_format::kMaxKeySize) return Status::Error("set: key too long");
  std::lock_guard lock(mu_);
  if (Status s = OpenLocked(); !s.ok()) return s;
  Bytes k(key.begin(), key.end());
  auto it = keys_.find(k);
  Entry entry;
  auto slot = damaged_slots_.find(k);
  const bool reuse_slot = it == keys_.end() && slot != damaged_slots_.end();
  // An existing key keeps its record position, so its record is rewritten in place; a new key
  // takes its damaged slot or else the end of the index.
  if (it != keys_.end())
    entry = it->second;
  else
    entry.index_position = reuse_slot ? slot->second : index_end_;
  const Entry before = entry;
  // Whatever happens below, the value file may no longer hold the cached bytes.
  if (it != keys_.end()) it->second.value.reset();
  // A failed value write returns before any index record is written.
  if (Status s = WriteValueLocked(k, value, entry); !s.ok()) return s;

  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  store_format::IndexRecord rec{store_format::kOpSet, entry.offset, entry.size, static_cast<uint32_t>(seconds), k};
  // Example: an existing key rewritten in place with a value of the same size in the same second
  // would give identical record bytes, so that write is skipped; a stale record is always
  // rewritten.
  const bool same_record = it != keys_.end() && !before.record_stale && before.offset == rec.offset &&
                           before.size == rec.size && before.time == rec.time;
  if (!same_record) {
    Bytes encoded = store_format::EncodeIndexRecord(rec);
    if (entry.index_position + encoded.size() > kMaxPosition) return Status::Error("set: index file full");
    if (Status s = WriteAll(index_file_.get(), encoded, entry.index_position, path_ + ".idx"); !s.ok()) return s;
    // Only an appended record moves the end: a new key with index_end_ 200 and a 30-byte record is
    // written at 200 and leaves index_end_ at 230.
    if (it == keys_.end() && !reuse_slot) index_end_ += encoded.size();
    if (reuse_slot) damaged_slots_.erase(slot);
  }
  entry.time = rec.time;
  entry.record_stale = false;
  entry.value = Bytes(value.begin(), value.end());
  keys_[std::move(k)] = std::move(entry);
  return {};
}

// Writes the value over the old one when it fits there, else at the end of
// the value file; `entry` gets the value's new offset and size.
Status TailerStore::WriteValueLocked(const Bytes& key, ByteSpan value, Entry& entry) {
  // A loaded entry lies within the file; checked again so that no write ever
  // lands past the end except an append at the end.
  const bool in_place =
      keys_.contains(key) && value.size() <= entry.size && uint64_t{entry.offset} + entry.size <= value_end_;
  // Example: an entry at offset 40 with size 10 takes an 8-byte value at 40 with size 8; a 12-byte
  // value is appended at value_end_ instead, and the old 10 bytes stay in the file with no entry
  // of this key pointing at them.
  const uint64_t at = in_place ? entry.offset : value_end_;
  if (at + value.size() > kMaxPosition) return Status::Error(fmt::format("write {}: value file full", path_));
  if (Status s = WriteAll(value_file_.get(), value, at, path_); !s.ok()) return s;
  if (!in_place) value_end_ = at + value.size();
  // Both casts fit, since at plus the size was checked against kMaxPosition, which is at most the
  // uint32 maximum.
  entry.offset = static_cast<uint32_t>(at);
  entry.size = static_cast<uint32_t>(value.size());
  return {};
}

}  // namespace hav
