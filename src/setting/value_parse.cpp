/*
 * Parses configuration text into integers, bools, lists and time spans, with the white space rules
 * of the ini file. ParseUint64 checks where underscores sit, splits off a base prefix with
 * TakeBase and adds up digits with an overflow check. ParseInt64 adds a sign and the int64 range
 * on top of it. ParseSpan tries ParseDuration first and falls back to an integer, marking which
 * one matched. The number parsers do not trim, so blanks around a value make it unreadable.
 */
#include "setting/value_parse.h"

#include <limits>

namespace hav {

// A fixed set of characters, not dependent on the C locale.
bool IsIniSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsIniSpace(s[i])) ++i;
  return s.substr(i);
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  while (!s.empty() && IsIniSpace(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Letters give 10 to 35 and anything else 99, so every base rejects a character it does not hold;
// e.g. 'g' is 16, which is rejected in hex.
int DigitValue(char c) {
  c = Lower(c);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

// "_" only between digits, or between a base prefix and a digit.
bool UnderscoresWellPlaced(std::string_view s) {
  size_t i = 0;
  char saw = '^';  // '^' start, '0' digit, '_' underscore, '!' other
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      // An underscore followed by a non-digit also fails, as in "1_x".
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Splits off the base prefix; returns the base and the digits after it.
int TakeBase(std::string_view& s) {
  // "0" alone is decimal zero; "017" is octal 15; "09" is octal and fails on the 9.
  if (s.size() >= 2 && s[0] == '0') {
    switch (Lower(s[1])) {
      case 'x': s.remove_prefix(2); return 16;
      case 'o': s.remove_prefix(2); return 8;
      case 'b': s.remove_prefix(2); return 2;
      default: s.remove_prefix(1); return 8;
    }
  }
  return 10;
}

}  // namespace

std::optional<uint64_t> ParseUint64(std::string_view s) {
  if (s.empty() || !UnderscoresWellPlaced(s)) return std::nullopt;
  std::string_view digits = s;
  const uint64_t base = static_cast<uint64_t>(TakeBase(digits));
  uint64_t value = 0;
  bool any_digit = false;
  for (char c : digits) {
    if (c == '_') continue;
    const uint64_t d = static_cast<uint64_t>(DigitValue(c));
    if (d >= base) return std::nullopt;
    // value * base + d stays within the maximum exactly when value <= (max - d) / base, so the
    // check runs before multiplying.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / base) return std::nullopt;
    value = value * base + d;
    any_digit = true;
  }
  // A bare prefix such as "0x" has no digits and is unreadable.
  if (!any_digit) return std::nullopt;
  return value;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  // One sign at most: "+-5" reaches ParseUint64 as "-5" and fails on the '-'.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::optional<uint64_t> magnitude = ParseUint64(s);
  if (!magnitude) return std::nullopt;
  // A negative value may reach 2^63, so "-9223372036854775808" reads as the int64 minimum, while
  // the same digits without a sign are out of range.
  const uint64_t limit = uint64_t{1} << 63;
  if (negative) {
    if (*magnitude > limit) return std::nullopt;
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude >= limit) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

// Matching is exact and case-sensitive against the two lists only.
std::optional<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1",   "t",   "T", "TRUE", "true", "True", "YES",
                                               "yes", "Yes", "y", "ON",   "on",   "On"};
  static constexpr std::string_view kFalse[] = {"0",  "f",  "F", "FALSE", "false", "False", "NO",
                                                "no", "No", "n", "OFF",   "off",   "Off"};
  for (std::string_view w : kTrue) {
    if (s == w) return true;
  }
  for (std::string_view w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// Example: " a, ,b ," gives {"a", "b"}.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> items;
  while (true) {
    const size_t comma = s.find(',');
    std::string_view item = TrimSpace(s.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return items;
}

// Durations are tried first, so "0" comes back with plain_count false, while "30" fails as a
// duration and reads as the plain count 30.
std::optional<SpanValue> ParseSpan(std::string_view s) {
  if (std::optional<std::chrono::nanoseconds> d = ParseDuration(s)) return SpanValue{*d, false};
  if (std::optional<int64_t> n = ParseInt64(s)) return SpanValue{std::chrono::nanoseconds(*n), true};
  return std::nullopt;
}

}  // namespace hav
