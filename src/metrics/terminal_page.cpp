/*
 * Writes each terminal's counters onto the metrics page in the Prometheus text exposition format,
 * and provides the silence rule and the short age text used by the status command. The kFamilies
 * table pairs each family's name, type and help text with an accessor into TerminalRow.
 * RenderTerminals takes a single snapshot, then for each family writes HELP and TYPE once followed
 * by one sample per terminal, labelled by address and source. The computed silent gauge and the
 * silence limit itself come last.
 */
#include "metrics/terminal_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <tuple>
#include <vector>

#include "metrics/status_report.h"

namespace hav {
namespace {

// `value` holds a captureless lambda converted to a function pointer, which lets the table be
// constexpr.
struct Family {
  const char* name;
  const char* type;
  const char* help;
  int64_t (*value)(const TerminalRow&);
};

// `status --terminals` reads these families back by their exact names, so renaming one changes
// what that table finds.
constexpr std::array<Family, 10> kFamilies = {{
    {"havrolincom_terminal_frames_total", "counter", "Frames with a valid checksum from the terminal.",
     [](const TerminalRow& r) -> int64_t { return r.frames; }},
    {"havrolincom_terminal_repeats_total", "counter", "Repeated frames of the terminal (sent again unanswered).",
     [](const TerminalRow& r) -> int64_t { return r.repeats; }},
    {"havrolincom_terminal_bad_checksums_total", "counter", "Frames of the terminal dropped for a wrong checksum.",
     [](const TerminalRow& r) -> int64_t { return r.bad_checksums; }},
    {"havrolincom_terminal_readings_total", "counter", "Weight readings of the terminal stored.",
     [](const TerminalRow& r) -> int64_t { return r.readings; }},
    {"havrolincom_terminal_key_reports_total", "counter", "Key reports of the terminal stored.",
     [](const TerminalRow& r) -> int64_t { return r.key_reports; }},
    {"havrolincom_terminal_replies_total", "counter", "Reply frames sent to the terminal.",
     [](const TerminalRow& r) -> int64_t { return r.replies; }},
    {"havrolincom_terminal_last_frame_seconds", "gauge",
     "Time of the terminal's last valid frame since the Unix epoch; 0: none.",
     [](const TerminalRow& r) -> int64_t { return r.last_frame; }},
    {"havrolincom_terminal_last_clock_reply_seconds", "gauge",
     "Time of the last clock reply to the terminal since the Unix epoch; 0: none.",
     [](const TerminalRow& r) -> int64_t { return r.last_clock_reply; }},
    {"havrolincom_terminal_frames_last_hour", "gauge", "Frames of the terminal in the last hour.",
     [](const TerminalRow& r) -> int64_t { return r.frames_last_hour; }},
    {"havrolincom_terminal_repeats_last_hour", "gauge", "Repeated frames of the terminal in the last hour.",
     [](const TerminalRow& r) -> int64_t { return r.repeats_last_hour; }},
}};

void Header(std::string& out, const char* name, const char* type, const char* help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Doubled braces are literal braces to fmt; a line reads e.g.
// havrolincom_terminal_frames_total{address="5",source="radio"} 42.
void Sample(std::string& out, const char* name, const TerminalRow& r, int64_t v) {
  fmt::format_to(std::back_inserter(out), "{}{{address=\"{}\",source=\"{}\"}} {}\n", name, r.address,
                 kFrameSources[static_cast<size_t>(r.source)], v);
}

}  // namespace

// A terminal without any valid frame counts as silent. The comparison is strict: with a limit of
// 300, now 1000 and a last frame at 700 give 300, not silent; now 1001 makes it silent.
bool IsSilent(int64_t last_frame, int64_t now_s, int64_t silent_after_s) {
  return last_frame == 0 || now_s - last_frame > silent_after_s;
}

void RenderTerminals(std::string& out, const TerminalStats& t, int64_t now_s, int64_t silent_after_s) {
  // A single snapshot keeps every family on the same rows and the same minute counts.
  const std::vector<TerminalRow> rows = t.Snapshot(now_s);
  // Without any terminal, not even HELP and TYPE lines are written for the per-terminal families.
  if (!rows.empty()) {
    for (const Family& f : kFamilies) {
      Header(out, f.name, f.type, f.help);
      for (const TerminalRow& r : rows) Sample(out, f.name, r, f.value(r));
    }
    Header(out, "havrolincom_terminal_silent", "gauge",
           "1 while the terminal's last valid frame is older than [metrics] SilentAfter.");
    for (const TerminalRow& r : rows) {
      Sample(out, "havrolincom_terminal_silent", r, IsSilent(r.last_frame, now_s, silent_after_s) ? 1 : 0);
    }
  }
  // The limit gauge is written whether or not any terminal has been seen.
  Header(out, "havrolincom_terminal_silent_after_seconds", "gauge",
         "How long a terminal may go unheard before it counts as silent ([metrics] SilentAfter).");
  fmt::format_to(std::back_inserter(out), "havrolincom_terminal_silent_after_seconds {}\n", silent_after_s);
}

// Future times count as 0 s. Under 60 s the text is in seconds, under an hour in minutes, under 48
// hours in hours, e.g. 7200 gives "2 h" and 172800 gives "2 d".
std::string AgeText(int64_t then, int64_t now_s) {
  if (then == 0) return "never";
  const int64_t age = std::max<int64_t>(0, now_s - then);
  if (age < 60) return fmt::format("{} s", age);
  if (age < 3600) return fmt::format("{} min", age / 60);
  if (age < 48 * 3600) return fmt::format("{} h", age / 3600);
  return fmt::format("{} d", age / 86400);
}

}  // namespace hav
