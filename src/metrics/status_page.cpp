/*
 * Builds the status page's HTML on the server from a StatusView. RenderStatusHtml writes the head,
 * the service summary from ServiceItems, one table row per terminal through TerminalRowHtml with
 * its ActivityStrip SVG, and the recent errors. Every text taken from the view passes through
 * HtmlEscape; only fixed class names, source names from kFrameSources and numbers go in as they
 * are. The element ids (summary, updated, service, terminal-count, terminal-rows, no-terminals,
 * errors, no-errors) are the hooks the refresh script fills, so they must stay in step with
 * kStatusJs.
 */
#include "metrics/status_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace hav {
namespace {

// At two pixels a minute the width holds 60 bars. Bar i is drawn at x = 2 * i with a width of 1.6,
// which leaves a gap between neighbours.
constexpr int kStripWidth = 120;  // two pixels per minute
// Bars rise from the bottom edge; the bottom row, y = 19, carries the one-pixel base line.
constexpr int kStripHeight = 20;

// "not used" when no port is set; otherwise the port follows its state, as in "up on " + port or
// "down: " + port.
std::string LinkText(const StatusView& v) {
  if (v.link_port.empty()) return "not used";
  return (v.link_up ? "up on " : "down: ") + v.link_port;
}

// Joins the names of the stalled tasks with commas and reports through `stalled` whether there was
// any, so the caller can choose the state without a second pass. With no watched task at all it
// answers "none watched" rather than claiming progress.
std::string TasksText(const StatusView& v, bool& stalled) {
  std::string names;
  for (const StatusTask& t : v.tasks) {
    if (!t.stalled) continue;
    names += names.empty() ? t.name : ", " + t.name;
  }
  stalled = !names.empty();
  if (stalled) return "stalled: " + names;
  return v.tasks.empty() ? "none watched" : "all making progress";
}

// Appends one table cell with escaped text. cls goes into the attribute unescaped, so callers pass
// only fixed class names.
void Cell(std::string& out, std::string_view text, std::string_view cls = "") {
  out += cls.empty() ? "<td>" : fmt::format("<td class=\"{}\">", cls);
  out += HtmlEscape(text);
  out += "</td>";
}

// Writes one row in kTerminalHeader's column order: address, source, last frame, strip, seven
// counts, clock reply. The source name is looked up in kFrameSources by the enum's value.
// data-address and data-source carry the row's identity, as the script sets them too. A silent
// terminal gets the silent class and a "silent" badge before its age.
void TerminalRowHtml(std::string& out, const StatusTerminal& t, int64_t now) {
  const TerminalRow& r = t.row;
  const char* source = kFrameSources[static_cast<size_t>(r.source)];
  fmt::format_to(std::back_inserter(out), "<tr{} data-address=\"{}\" data-source=\"{}\">",
                 t.silent ? " class=\"silent\"" : "", r.address, source);
  Cell(out, std::to_string(r.address), "n");
  Cell(out, source);
  out += "<td>";
  if (t.silent) out += "<span class=\"mark\">silent</span> ";
  // The strip is appended unescaped because ActivityStrip builds it from numbers alone.
  out += HtmlEscape(Age(r.last_frame, now)) + "</td><td>" + ActivityStrip(r) + "</td>";
  // The counts run from "Frames in the hour" to "Replies". They are not digit-grouped, matching
  // String(n) in the script's row().
  for (uint32_t n : {r.frames_last_hour, r.frames, r.repeats, r.bad_checksums, r.readings, r.key_reports, r.replies}) {
    Cell(out, std::to_string(n), "n");
  }
  Cell(out, Age(r.last_clock_reply, now));
  out += "</tr>\n";
}

// The stylesheet and script are loaded by URL, with the script deferred until the document is
// parsed. The page carries no inline code and reads complete before any refresh.
constexpr std::string_view kHead =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Havrolin COM status</title>\n<link rel=\"stylesheet\" href=\"/status.css\">\n"
    "<script src=\"/status.js\" defer></script>\n</head><body>\n";

// Opens the scroll wrapper, the twelve headings and the tbody the script refills by id.
// RenderStatusHtml appends the rows and the closing tags.
constexpr std::string_view kTerminalHeader =
    "<div class=\"scroll\"><table><thead><tr><th>Address</th><th>Source</th><th>Last frame</th>"
    "<th>Frames per minute, last hour</th><th>Frames in the hour</th><th>Frames</th><th>Repeats</th>"
    "<th>Bad checksums</th><th>Readings</th><th>Key reports</th><th>Replies</th><th>Clock reply</th>"
    "</tr></thead>\n<tbody id=\"terminal-rows\">\n";

// Whole minutes read as minutes, anything else as seconds: 300 gives "5 min", 90 gives "90 s".
std::string SilentNote(int64_t silent_after_s) {
  if (silent_after_s % 60 == 0) return fmt::format("{} min", silent_after_s / 60);
  return fmt::format("{} s", silent_after_s);
}

}  // namespace

// Builds the summary lines in a fixed order: radio link, last frame, last reply, link restarts,
// database, last database success, a database error only when one is set, MQTT, then tasks. The
// script's items() builds the same list from /status.json.
std::vector<StatusItem> ServiceItems(const StatusView& v) {
  std::vector<StatusItem> items;
  // Without a port the link has no state and so no dot; otherwise up reads ok and down reads bad.
  items.push_back({"Radio link", LinkText(v), v.link_port.empty() ? "" : v.link_up ? "ok" : "bad"});
  items.push_back({"Last frame",
                   fmt::format("{} · {} frames, {} bad checksums", Age(v.last_frame_received, v.now),
                               GroupDigits(v.frames_received), GroupDigits(v.bad_checksums)),
                   ""});
  items.push_back({"Last reply", Age(v.last_reply_sent, v.now), ""});
  items.push_back({"Link restarts", GroupDigits(v.link_restarts), ""});
  // The host is shown either way, after "ok · " when the database is up, or after "unreachable
  // since " plus the age of the outage when it is down.
  items.push_back({"Database",
                   (v.db_up ? "ok · " : "unreachable since " + Age(v.db_down_since, v.now) + " · ") + v.db_host,
                   v.db_up ? "ok" : "bad"});
  items.push_back({"Last database success", Age(v.db_last_success, v.now), ""});
  if (!v.db_error.empty()) items.push_back({"Database error", v.db_error, "bad"});
  if (!v.mqtt_enabled) {
    items.push_back({"MQTT", "off", ""});
  } else {
    items.push_back({"MQTT", (v.mqtt_connected ? "connected to " : "not connected to ") + v.mqtt_broker,
                     v.mqtt_connected ? "ok" : "bad"});
  }
  bool stalled = false;
  std::string tasks = TasksText(v, stalled);
  // Any stalled task reads bad; no watched task reads neither; otherwise ok.
  items.push_back({"Tasks", std::move(tasks), stalled ? "bad" : v.tasks.empty() ? "" : "ok"});
  return items;
}

// Scales every bar to the busiest minute. With a top of 10 and a height of 20, a minute of 3
// frames gives 3 * 20 / 10 = 6 px, and a minute of 1 frame gives 2 px, which is also the floor.
std::string ActivityStrip(const TerminalRow& r) {
  // top is 0 only when every minute is 0. The loop then skips every bar, so the division never
  // sees 0.
  const uint16_t top = *std::max_element(r.frames_per_minute.begin(), r.frames_per_minute.end());
  // The positional arguments reuse the width {0} and height {1} for the viewBox; the base line
  // sits at y = kStripHeight - 1.
  std::string out = fmt::format(
      "<svg class=\"strip\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" role=\"img\" "
      "aria-label=\"{2} frames in the last hour, at most {3} a minute\">"
      "<rect class=\"base\" x=\"0\" y=\"{4}\" width=\"{0}\" height=\"1\"/>",
      kStripWidth, kStripHeight, r.frames_last_hour, top, kStripHeight - 1);
  for (size_t i = 0; i < r.frames_per_minute.size(); ++i) {
    const uint16_t n = r.frames_per_minute[i];
    if (n == 0) continue;
    // n is promoted to int and the division truncates, as Math.floor does in the script for these
    // non-negative values.
    const int h = std::max(2, n * kStripHeight / top);
    fmt::format_to(std::back_inserter(out), "<rect x=\"{}\" y=\"{}\" width=\"1.6\" height=\"{}\"/>", i * 2,
                   kStripHeight - h, h);
  }
  out += "</svg>";
  return out;
}

// Emits the page complete as served, so it reads without script. The reserve is a guess of 4 KB
// plus about 1.2 KB per terminal row, to cut regrowth of the string.
std::string RenderStatusHtml(const StatusView& v) {
  std::string out(kHead);
  out.reserve(4096 + v.terminals.size() * 1200);
  fmt::format_to(std::back_inserter(out),
                 "<header><h1>Havrolin COM</h1><p id=\"summary\">version {} · started {}</p>"
                 "<p id=\"updated\"></p></header>\n<main>\n<section><h2>Service</h2><dl id=\"service\">\n",
                 HtmlEscape(v.version), HtmlEscape(Age(v.start_time, v.now)));
  for (const StatusItem& item : ServiceItems(v)) {
    out += "<dt>" + HtmlEscape(item.label) + "</dt><dd";
    // state is one of ServiceItems' fixed words, so it goes into the class attribute unescaped.
    if (!item.state.empty()) out += " class=\"" + item.state + "\"";
    out += ">" + HtmlEscape(item.text) + "</dd>\n";
  }
  fmt::format_to(std::back_inserter(out),
                 "</dl></section>\n<section><h2>Terminals <span id=\"terminal-count\">{}</span></h2>"
                 "<p class=\"note\" id=\"silent-note\">Silent: no frame for more than {}.</p>\n{}",
                 v.terminals.size(), SilentNote(v.silent_after_s), kTerminalHeader);
  for (const StatusTerminal& t : v.terminals) TerminalRowHtml(out, t, v.now);
  out += "</tbody></table></div>";
  // The empty-state notes are always emitted and only hidden when there is content, so the script
  // just flips their hidden flag.
  out +=
      v.terminals.empty() ? "<p class=\"note\" id=\"no-terminals\">" : "<p class=\"note\" id=\"no-terminals\" hidden>";
  out += "No terminal heard from yet.</p>";
  out += "</section>\n<section><h2>Recent errors</h2><ol id=\"errors\">\n";
  // Each error text is escaped and wrapped in code, whose style keeps its line breaks and lets
  // long words wrap.
  for (const std::string& e : v.errors) out += "<li><code>" + HtmlEscape(e) + "</code></li>\n";
  out += "</ol>";
  out += v.errors.empty() ? "<p class=\"note\" id=\"no-errors\">" : "<p class=\"note\" id=\"no-errors\" hidden>";
  out += "None since the start.</p>";
  out += "</section>\n</main>\n</body></html>\n";
  return out;
}

}  // namespace hav
