// Time spans written with units, as in "1m30s" or "1.5h".
#include <cstdint>
#include <string_view>

#include "setting/value_parse.h"

namespace hav {
namespace {

// Magnitudes may reach 2^63 so that a negative total can reach the smallest int64; positive totals
// are held to 2^63-1 in ParseDuration.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Case-sensitive. An unknown or empty unit gives 0, which TakeTerm treats as malformed, so "5" and
// "5H" are rejected.
uint64_t UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

// Leading decimal digits; false on overflow.
bool TakeInteger(std::string_view& s, uint64_t& value) {
  value = 0;
  while (!s.empty() && IsDigit(s[0])) {
    const uint64_t d = static_cast<uint64_t>(s[0] - '0');
    // Keeps value*10+d at most 2^63: "9223372036854775808" passes, and one more digit fails.
    if (value > (kMaxMagnitude - d) / 10) return false;
    value = value * 10 + d;
    s.remove_prefix(1);
  }
  return true;
}

// Digits after the point; ones beyond what fits are consumed and dropped.
void TakeFraction(std::string_view& s, uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool overflow = false;
  while (!s.empty() && IsDigit(s[0])) {
    const uint64_t d = static_cast<uint64_t>(s[0] - '0');
    s.remove_prefix(1);
    // scale counts the kept digits, so ".25" gives value 25 and scale 100; digits past the limit
    // are dropped without scaling.
    if (overflow || value > (kMaxMagnitude - 1 - d) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 + d;
    scale *= 10;
  }
}

// One number+unit pair, added to total; false when malformed or too large.
bool TakeTerm(std::string_view& s, uint64_t& total) {
  if (s.empty() || !(s[0] == '.' || IsDigit(s[0]))) return false;
  size_t before = s.size();
  uint64_t whole = 0;
  if (!TakeInteger(s, whole)) return false;
  const bool has_whole = s.size() != before;
  uint64_t frac = 0;
  double scale = 1;
  bool has_frac = false;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    before = s.size();
    TakeFraction(s, frac, scale);
    has_frac = s.size() != before;
  }
  // A lone "." fails, while "5.s" and ".5s" are accepted.
  if (!has_whole && !has_frac) return false;
  size_t unit_len = 0;
  while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
  const uint64_t unit = UnitNanoseconds(s.substr(0, unit_len));
  if (unit == 0) return false;
  s.remove_prefix(unit_len);
  if (whole > kMaxMagnitude / unit) return false;
  uint64_t v = whole * unit;
  if (frac > 0) {
    // For "1.5h": 1*3.6e12, plus 5*(3.6e12/10) = 1.8e12, gives 5.4e12 ns; the fraction is computed
    // in double and truncated.
    v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
    if (v > kMaxMagnitude) return false;
  }
  // total was at most 2^63 and v is at most 2^63, so the sum cannot wrap before the check.
  total += v;
  return total <= kMaxMagnitude;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0" needs no unit, and "-0" and "+0" also land here.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!TakeTerm(s, total)) return std::nullopt;
  }
  // Unsigned negation wraps, so a magnitude of exactly 2^63 becomes the smallest int64.
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace hav
