/*
 * Appends stamped log records to a file, with the source file and line when showline is set. When
 * no file is open, records go to standard error, and the open is retried once kReopenInterval has
 * passed. When the file reaches rotate_size, it is renamed into numbered backups and a fresh file
 * is opened. Error records are also kept, cut to whole UTF-8 characters, in a ring that
 * RecentErrors reads. Every member that ends in Locked runs under mu_.
 */
#include "log/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "util/clock.h"
#include "util/file_checks.h"
#include "util/time_format.h"

namespace hav {

namespace {

// One SystemClock per process, used when the constructor gets no clock.
Clock& DefaultClock() {
  static SystemClock clock;
  return clock;
}

void CreateParentDirectories(const std::string& path) {
  MakeDirectories(ParentDirectory(path));  // a failed creation is ignored; the open decides
}

// The bytes of `text` that reached the file (all of them but for an error).
uint64_t WriteAll(int fd, std::string_view text) {
  uint64_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried; any other failure stops, and the caller counts
    // only the bytes written.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  return done;
}

// The longest prefix of `s` of at most `n` bytes that does not end inside a
// UTF-8 sequence (the log holds Chinese texts).
std::string_view CutUtf8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // Steps back over continuation bytes (10xxxxxx): "ab" followed by a 3-byte character at bytes 2
  // to 4, with n = 3, gives end = 2 and keeps "ab".
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

ServiceLog::ServiceLog(std::string path, bool showline, uint64_t rotate_size, Clock* clock)
    : path_(std::move(path)), showline_(showline), rotate_size_(rotate_size), clock_(clock ? clock : &DefaultClock()) {
  CreateParentDirectories(path_);
  std::lock_guard lock(mu_);
  OpenLocked();
}

// The mutex is not moved; the new log constructs its own.
ServiceLog::ServiceLog(ServiceLog&& o) noexcept
    : path_(std::move(o.path_)),
      showline_(o.showline_),
      rotate_size_(o.rotate_size_),
      file_(std::move(o.file_)),
      written_(o.written_),
      clock_(o.clock_),
      next_open_(o.next_open_),
      errors_(o.errors_),
      errors_kept_(o.errors_kept_) {}

ServiceLog::~ServiceLog() = default;

void ServiceLog::OpenLocked() {
  // With O_APPEND every write goes to the current end; written_ starts at the file's size, so
  // existing content counts toward rotation.
  file_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  written_ = 0;
  if (!file_) {
    // A failed open is not retried before next_open_.
    next_open_ = clock_->Now() + kReopenInterval;
    return;
  }
  struct stat st {};
  if (fstat(file_.get(), &st) == 0) written_ = static_cast<uint64_t>(st.st_size);
}

std::string ServiceLog::FormatLine(const std::source_location& loc, std::string_view message) const {
  // One reusable buffer per thread keeps frame logging free of fresh allocations.
  thread_local std::string buf = [] {
    std::string s;
    s.reserve(1024);
    return s;
  }();
  buf.clear();
  buf += '[';
  // The stamp comes from WallClockNow, while clock_ only times reopening.
  buf += LogTime(WallClockNow());
  buf += "] ";
  if (showline_) {
    std::string_view file = loc.file_name();
    auto slash = file.rfind('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    buf += file;
    buf += ':';
    buf += std::to_string(loc.line());
    buf += ' ';
  }
  buf += message;
  if (message.empty() || message.back() != '\n') buf += '\n';
  return buf;
}

void ServiceLog::Write(const std::source_location& loc, Kind kind, std::string_view message) {
  // Formatting happens before the lock, so only the file work is serialized.
  std::string line = FormatLine(loc, message);
  std::lock_guard lock(mu_);
  // Errors are kept even when the line then goes to standard error.
  if (kind == Kind::kError) KeepErrorLocked(line);
  ReopenIfDueLocked();
  // Rotation is checked before the write, so a file can pass rotate_size by one record.
  if (file_) RotateIfFullLocked();
  if (!file_) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return;
  }
  written_ += WriteAll(file_.get(), line);
}

void ServiceLog::KeepErrorLocked(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  line = CutUtf8(line, kErrorBytes);
  // Slots are reused modulo kRecentErrors, so the oldest kept error is overwritten first.
  ErrorSlot& slot = errors_[errors_kept_ % kRecentErrors];
  line.copy(slot.text.data(), line.size());
  slot.size = line.size();
  ++errors_kept_;
}

std::vector<std::string> ServiceLog::RecentErrors() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // Returns the newest errors oldest first, reading indices errors_kept_ - n up to errors_kept_ -
  // 1.
  const size_t n = errors_kept_ < kRecentErrors ? errors_kept_ : kRecentErrors;
  for (size_t i = errors_kept_ - n; i < errors_kept_; ++i) {
    const ErrorSlot& slot = errors_[i % kRecentErrors];
    out.emplace_back(slot.text.data(), slot.size);
  }
  return out;
}

void ServiceLog::ReopenIfDueLocked() {
  // A log made for standard error only has no file to come back to.
  if (file_ || path_.empty() || clock_->Now() < next_open_) return;
  CreateParentDirectories(path_);
  OpenLocked();
}

void ServiceLog::RotateIfFullLocked() {
  // The running count avoids an fstat on every record until it reaches the limit.
  if (written_ < rotate_size_) return;
  struct stat st {};
  if (fstat(file_.get(), &st) != 0) return;
  if (static_cast<uint64_t>(st.st_size) < rotate_size_) {
    written_ = static_cast<uint64_t>(st.st_size);  // truncated by someone else
    return;
  }
  file_.reset();
  // Renames from the highest backup down, so path.1 becomes path.2 only after path.2 has moved on.
  for (int n = kBackups - 1; n >= 1; --n) {
    std::rename((path_ + "." + std::to_string(n)).c_str(), (path_ + "." + std::to_string(n + 1)).c_str());
  }
  std::rename(path_.c_str(), (path_ + ".1").c_str());
  OpenLocked();
}

}  // namespace hav
