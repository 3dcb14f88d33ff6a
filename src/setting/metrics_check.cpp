// The configuration check of the [metrics] section.
#include <arpa/inet.h>

#include <chrono>

#include "setting/settings_map.h"

namespace hav {

// A disabled section gives no findings whatever its values. inet_pton with AF_INET takes only
// dotted numeric addresses, so "localhost" is reported; a bad address and a bad port are both
// listed.
std::vector<std::string> CheckMetricsSettings(const MetricsConfig& m) {
  std::vector<std::string> lines;
  if (!m.Enable) return lines;
  in_addr addr{};
  if (::inet_pton(AF_INET, m.Listen.c_str(), &addr) != 1) {
    lines.push_back("[metrics] Listen = " + m.Listen + ": not a numeric IPv4 address; metrics are not served");
  }
  if (m.Port < 1 || m.Port > 65535) {
    lines.push_back("[metrics] Port = " + std::to_string(m.Port) + ": not a port (1-65535); metrics are not served");
  }
  return lines;
}

// A zero or negative SilentAfter falls back to the record's default, and the result is rounded up
// to whole seconds: 1500 ms gives 2 s.
std::chrono::seconds EffectiveSilentAfter(const MetricsConfig& m) {
  const std::chrono::nanoseconds after =
      m.SilentAfter > std::chrono::nanoseconds::zero() ? m.SilentAfter : MetricsConfig{}.SilentAfter;
  return std::chrono::ceil<std::chrono::seconds>(after);
}

// Empty when the value is usable. duration_cast truncates toward zero, so -500 ms prints as "0s".
std::string SilentAfterNote(const MetricsConfig& m) {
  if (m.SilentAfter > std::chrono::nanoseconds::zero()) return {};
  return "[metrics] SilentAfter = " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(m.SilentAfter).count()) +
         "s: not above zero; terminals count as silent after the default 30 minutes";
}

}  // namespace hav
