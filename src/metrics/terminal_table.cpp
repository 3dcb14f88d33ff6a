// `status --terminals` and the terminals line of `status`, read back from the
// per-terminal series of a metrics page.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "metrics/status_report.h"
#include "metrics/terminal_page.h"

namespace hav {
namespace {

// The frames family lists the terminals for the table and the silent family those for the summary
// line; RenderTerminals writes both for every row of one snapshot.
constexpr std::string_view kFramesFamily = "havrolincom_terminal_frames_total";
constexpr std::string_view kSilentFamily = "havrolincom_terminal_silent";

// The value of one label in a label set as the page writes it:
// {address="5",source="radio"}.
std::string LabelOf(std::string_view labels, std::string_view label) {
  // For {address="5",source="radio"} and "source", it searches for `source="` and takes the text
  // up to the next quote: "radio". A missing label gives an empty string; a missing closing quote
  // gives the rest of the string.
  const std::string key = std::string(label) + "=\"";
  const size_t at = labels.find(key);
  if (at == std::string_view::npos) return {};
  const size_t from = at + key.size();
  const size_t to = labels.find('"', from);
  return std::string(labels.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
}

// `labels` keeps the braces as written after the family name, so family plus labels rebuilds the
// sample key in any other family.
struct Listed {
  int address;
  int source_rank;  // radio first
  std::string labels;
};

// Label sets of the terminals on the page, in the table's order.
std::vector<Listed> TerminalsOn(const std::map<std::string, double>& s, std::string_view family) {
  std::vector<Listed> out;
  const std::string prefix = std::string(family) + "{";
  // The map is ordered by key, so starting at "family{" and walking while the prefix matches
  // visits only that family's labelled samples; the brace keeps
  // havrolincom_terminal_silent_after_seconds out of the silent family.
  for (auto it = s.lower_bound(prefix); it != s.end() && it->first.starts_with(prefix); ++it) {
    std::string labels = it->first.substr(family.size());
    const std::string source = LabelOf(labels, "source");
    // atoi gives 0 for an address that is not a number; any source other than "radio" ranks after
    // radio.
    out.push_back({std::atoi(LabelOf(labels, "address").c_str()), source == "radio" ? 0 : 1, std::move(labels)});
  }
  // Sorts by numeric address, where the map's string order would put "10" before "5"; then radio
  // before MQTT, with the labels as the last tie-break.
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) {
    return std::tie(a.address, a.source_rank, a.labels) < std::tie(b.address, b.source_rank, b.labels);
  });
  return out;
}

template <typename... Args>
std::string Row(const Args&... args) {
  // The last column holds SILENT or nothing, and trailing spaces are cut so a row without the flag
  // ends at the clock reply column.
  std::string line = fmt::format("{:>7}  {:<6} {:>8} {:>8} {:>7} {:>5} {:>9} {:>6} {:>8}  {:<10} {:<11} {}", args...);
  line.erase(line.find_last_not_of(' ') + 1);
  return line + '\n';
}

}  // namespace

std::string TerminalTable(std::string_view page, std::chrono::system_clock::time_point now) {
  const auto s = ParseExposition(page);
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::vector<Listed> rows = TerminalsOn(s, kFramesFamily);
  // A page without the frames family gives this line instead of a table that has only the header.
  if (rows.empty()) return "no terminal seen yet\n";
  // A missing sample reads as 0, which AgeText shows as "never"; the double is truncated to an
  // integer.
  auto get = [&s](std::string_view family, const std::string& labels) -> int64_t {
    auto it = s.find(std::string(family) + labels);
    return it == s.end() ? 0 : static_cast<int64_t>(it->second);
  };
  std::string out = Row("address", "source", "frames", "repeats", "rep/1h", "bad", "readings", "keys", "replies",
                        "last seen", "clock reply", "");
  for (const Listed& r : rows) {
    const auto& l = r.labels;
    const int64_t hour_frames = get("havrolincom_terminal_frames_last_hour", l);
    // The share of the last hour's frames that were repeats, e.g. 3 repeats of 40 frames gives
    // "7.5%"; with no frames in the hour it shows "-" rather than dividing by zero.
    const std::string rate =
        hour_frames > 0
            ? fmt::format("{:.1f}%", 100.0 * static_cast<double>(get("havrolincom_terminal_repeats_last_hour", l)) /
                                         static_cast<double>(hour_frames))
            : "-";
    out += Row(r.address, LabelOf(l, "source"), get(kFramesFamily, l), get("havrolincom_terminal_repeats_total", l),
               rate, get("havrolincom_terminal_bad_checksums_total", l), get("havrolincom_terminal_readings_total", l),
               get("havrolincom_terminal_key_reports_total", l), get("havrolincom_terminal_replies_total", l),
               AgeText(get("havrolincom_terminal_last_frame_seconds", l), now_s),
               AgeText(get("havrolincom_terminal_last_clock_reply_seconds", l), now_s),
               get(kSilentFamily, l) ? "SILENT" : "");
  }
  return out;
}

std::string TerminalsLine(const std::map<std::string, double>& samples) {
  // Counts the terminals from the silent family; at() finds each key because the keys were built
  // from this same map. E.g. three label sets with one value of 1 gives "terminals: 3 seen, 1
  // silent".
  const std::vector<Listed> rows = TerminalsOn(samples, kSilentFamily);
  const auto silent = std::count_if(rows.begin(), rows.end(), [&](const Listed& r) {
    return samples.at(std::string(kSilentFamily) + r.labels) != 0;
  });
  return fmt::format("terminals: {} seen, {} silent\n", rows.size(), silent);
}

}  // namespace hav
