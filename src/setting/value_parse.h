// Typed readings of configuration values (int, uint, bool, time span, list).
// Used by the settings mapper and by the configuration check; each function
// says "unreadable" with an empty optional, so the caller leaves its field empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hav {

// Integer with optional sign; decimal, 0x hex, 0o or leading-0 octal, 0b
// binary; "_" allowed between digits (and after a base prefix). Out of the
// int64 range is unreadable.
std::optional<int64_t> ParseInt64(std::string_view s);
// The same digits without any sign, up to the uint64 range.
std::optional<uint64_t> ParseUint64(std::string_view s);
// The two word lists; any other word is unreadable.
std::optional<bool> ParseBool(std::string_view s);
// A span with units: [-+] then one or more number+unit pairs ("1m30s",
// "1.5h", "100ms"); units ns, us, µs, μs, ms, s, m, h. A bare "0" is 0.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// A time-span field: a span with units, or else a plain integer count.
struct SpanValue {
  std::chrono::nanoseconds span{0};
  bool plain_count = false;  // read as an integer: span.count() is that integer
};
std::optional<SpanValue> ParseSpan(std::string_view s);

// Items separated by ","; each item trimmed, empty items dropped.
std::vector<std::string> SplitList(std::string_view s);

// White space as the configuration file knows it (blank, tab, CR, LF, VT, FF).
bool IsIniSpace(char c);
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);

}  // namespace hav
