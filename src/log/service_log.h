// ServiceLog: the rotating service log "Plog.log" written by every task.
// Line format: "[YYYY/MM/DD hh:mm:ss] " + ("file.cpp:123 " when Showline) +
// message + "\r\n" for records from a format, message + "\n" for records
// from a list of values. Info and error records
// look alike (no level is written). The file rotates at 40 MiB, keeping ten
// backups Plog.log.1 (newest) .. Plog.log.10 (oldest).
// Thread-safe: a record is built outside the lock; the rotation check and the
// write of one record are one step under the lock.
// When the file cannot be opened (at start or after a rotation), records go
// to standard error instead, and the file is tried again at most once every
// kReopenInterval, so a fixed disk or directory brings the log back.
// The last few error records are also kept in memory (a fixed ring) for the
// status page.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/clock.h"
#include "util/console.h"
#include "util/unique_fd.h"

namespace hav {

// A format text, checked against its arguments at compile time, that
// remembers where the logging call was made.
template <class... Args>
struct LogFormat {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval LogFormat(const S& f, std::source_location l = std::source_location::current()) : text(f), loc(l) {}
  fmt::format_string<Args...> text;
  std::source_location loc;
};

// Source position for records made from a list of values: pass At().
struct At {
  At(std::source_location l = std::source_location::current()) : loc(l) {}
  std::source_location loc;
};

class ServiceLog {
 public:
  static constexpr uint64_t kRotateSize = 41'943'040;
  static constexpr int kBackups = 10;
  static constexpr std::chrono::seconds kReopenInterval{5};
  // Error records kept for RecentErrors, each cut to at most kErrorBytes.
  static constexpr size_t kRecentErrors = 8;
  static constexpr size_t kErrorBytes = 300;

  // Opens (creating directories and file as needed) `path` for appending.
  // `clock` paces the attempts to open the file again (the system's clock
  // when none is given).
  ServiceLog(std::string path, bool showline, uint64_t rotate_size = kRotateSize, Clock* clock = nullptr);
  ~ServiceLog();
  ServiceLog(ServiceLog&&) noexcept;
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  // Records from a format ("{}" placeholders) and values; the record ends in
  // "\r\n", added here.
  template <class... Args>
  void Info(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    WriteRecord(f.loc, Kind::kInfo, f.text, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Error(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    WriteRecord(f.loc, Kind::kError, f.text, std::forward<Args>(args)...);
  }
  // Records from a list of values: separated by single blanks, then "\n".
  template <class... Ts>
  void InfoList(At at, const Ts&... values) {
    Write(at.loc, Kind::kInfo, JoinValues(values...));
  }
  template <class... Ts>
  void ErrorList(At at, const Ts&... values) {
    Write(at.loc, Kind::kError, JoinValues(values...));
  }

  const std::string& path() const { return path_; }
  bool to_stderr() const { return !file_; }

  // The latest error records as written (time stamp included, line end
  // not), oldest first; at most kRecentErrors of at most kErrorBytes each.
  std::vector<std::string> RecentErrors() const;

  // Builds the full line for a message: "\n" is added when the message does
  // not end in one (exposed for tests and benchmarks).
  std::string FormatLine(const std::source_location& loc, std::string_view message) const;

 private:
  enum class Kind : uint8_t { kInfo, kError };
  // One kept error record: a fixed buffer, so keeping it never allocates.
  struct ErrorSlot {
    std::array<char, kErrorBytes> text{};
    size_t size = 0;
  };

  void Write(const std::source_location& loc, Kind kind, std::string_view message);
  void KeepErrorLocked(std::string_view line);
  template <class... Args>
  void WriteRecord(const std::source_location& loc, Kind kind, fmt::format_string<Args...> f, Args&&... args) {
    fmt::memory_buffer text;  // on the stack for all but the longest records
    fmt::format_to(std::back_inserter(text), f, std::forward<Args>(args)...);
    text.push_back('\r');
    text.push_back('\n');
    Write(loc, kind, std::string_view(text.data(), text.size()));
  }
  void RotateIfFullLocked();
  void OpenLocked();
  // When the file is not open and its next attempt is due: try to open it.
  void ReopenIfDueLocked();
  template <class... Ts>
  static std::string JoinValues(const Ts&... values) {
    std::string s;
    bool first = true;
    ((s += (first ? "" : " "), s += ToText(values), first = false), ...);
    s += '\n';
    return s;
  }

  std::string path_;
  bool showline_ = false;
  uint64_t rotate_size_ = kRotateSize;
  mutable std::mutex mu_;
  unique_fd file_;  // none: lines go to standard error
  uint64_t written_ = 0;
  Clock* clock_ = nullptr;
  Clock::TimePoint next_open_{};
  std::array<ErrorSlot, kRecentErrors> errors_{};
  size_t errors_kept_ = 0;  // records kept so far; the next goes to errors_kept_ % kRecentErrors
};

}  // namespace hav
