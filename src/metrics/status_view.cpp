/*
 * Builds the status page's view from Health and the start-up wiring at one instant, then writes it
 * as JSON. MakeStatusView copies counters and database state and derives a few values: the restart
 * total without the idle reopen, and a silent flag for each terminal. RenderStatusJson walks that
 * view through a small writer whose constructor opens a brace and whose destructor closes it, so
 * JSON nesting follows C++ scopes. HtmlEscape, JsonEscape and Age are helpers for turning single
 * values into page text.
 */
#include "metrics/status_view.h"

#include <fmt/format.h>

#include <iterator>

namespace hav {

StatusView MakeStatusView(const Health& h, const StatusWiring& w, int64_t now_s, std::vector<std::string> errors) {
  const ServiceMetrics& m = h.metrics;
  StatusView v;
  v.now = now_s;
  v.version = m.version;
  v.start_time = m.start_time_seconds;
  v.link_port = m.link_port;
  v.link_up = m.link_up.Get() != 0;
  // Sums every restart reason except kIdle, indexing link_restarts by the LinkRestart enum value.
  for (size_t i = 0; i < kLinkRestartReasons.size(); ++i) {
    if (static_cast<LinkRestart>(i) != LinkRestart::kIdle) v.link_restarts += m.link_restarts[i].Get();
  }
  v.last_frame_received = m.last_frame_received.Get();
  v.last_reply_sent = m.last_reply_sent.Get();
  v.frames_received = m.FramesTotal();
  v.bad_checksums = m.bad_checksums.Get();
  v.db_host = w.db_host;
  v.db_up = m.db.up();
  v.db_last_success = m.db.last_success();
  v.db_down_since = m.db.down_since();
  // The error is copied only while the database is down, so an up database always shows an empty
  // db_error.
  if (!v.db_up) v.db_error = m.db.last_error();  // already free of the password
  v.mqtt_enabled = m.mqtt_enabled;
  v.mqtt_connected = m.mqtt_connected.Get() != 0;
  v.mqtt_broker = w.mqtt_broker;
  for (const WatchedTask& t : m.tasks) v.tasks.push_back({t.name, t.stalled.Get() != 0});
  v.silent_after_s = w.silent_after_s;
  for (const TerminalRow& r : h.terminals.Snapshot(now_s)) {
    // Here a terminal without any valid frame (last_frame 0) is never silent, and the comparison
    // is strict: with a limit of 300 and now at 1000, a last frame at 700 is not silent but one at
    // 699 is.
    v.terminals.push_back({r, r.last_frame != 0 && now_s - r.last_frame > w.silent_after_s});
  }
  v.errors = std::move(errors);
  return v;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JsonEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The byte is compared as unsigned so UTF-8 bytes of 0x80 and above are not taken for control
    // characters and pass through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

// A time in the future counts as age 0. Division truncates: 150 s gives "2 min ago", 7199 s "119
// min ago", 7200 s "2 h ago", 172800 s "2 d ago".
std::string Age(int64_t t, int64_t now) {
  if (t == 0) return "never";
  const int64_t d = now > t ? now - t : 0;
  if (d < 120) return fmt::format("{} s ago", d);
  if (d < 2 * 3600) return fmt::format("{} min ago", d / 60);
  if (d < 2 * 86400) return fmt::format("{} h ago", d / 3600);
  return fmt::format("{} d ago", d / 86400);
}

namespace {

// Writes `"name":` and a value into one JSON object, commas between.
class JsonObject {
 public:
  // Copying is deleted because a copy would write an extra closing brace when it is destroyed.
  explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
  ~JsonObject() { out_ += '}'; }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  // Writes the comma before every key but the first and returns the buffer, so the caller appends
  // exactly one value right after it.
  std::string& Key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }
  void Text(std::string_view name, std::string_view v) { Key(name) += '"' + JsonEscape(v) + '"'; }
  void Number(std::string_view name, int64_t v) { Key(name) += std::to_string(v); }
  void Bool(std::string_view name, bool v) { Key(name) += v ? "true" : "false"; }

 private:
  std::string& out_;
  bool first_ = true;
};

// The `each` callback must append to the same string that was passed as `out`, or commas and items
// end up in different buffers.
template <class T, class Each>
void Array(std::string& out, const std::vector<T>& items, Each each) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    each(items[i]);
  }
  out += ']';
}

void TerminalJson(std::string& out, const StatusTerminal& t) {
  const TerminalRow& r = t.row;
  JsonObject o(out);
  o.Number("address", r.address);
  // The source enum value indexes kFrameSources, giving "radio" or "mqtt".
  o.Text("source", kFrameSources[static_cast<size_t>(r.source)]);
  o.Number("frames", r.frames);
  o.Number("repeats", r.repeats);
  o.Number("bad_checksums", r.bad_checksums);
  o.Number("readings", r.readings);
  o.Number("key_reports", r.key_reports);
  o.Number("replies", r.replies);
  o.Number("last_frame", r.last_frame);
  o.Number("last_clock_reply", r.last_clock_reply);
  o.Number("frames_last_hour", r.frames_last_hour);
  o.Number("repeats_last_hour", r.repeats_last_hour);
  o.Bool("silent", t.silent);
  // The 60 per-minute counts, oldest first, are copied into a vector because Array takes one.
  Array(o.Key("frames_per_minute"), std::vector<uint16_t>(r.frames_per_minute.begin(), r.frames_per_minute.end()),
        [&out](uint16_t n) { out += std::to_string(n); });
}

}  // namespace

std::string RenderStatusJson(const StatusView& v) {
  std::string out;
  out.reserve(1024 + v.terminals.size() * 400);
  {
    JsonObject o(out);
    o.Number("now", v.now);
    o.Text("version", v.version);
    o.Number("start_time", v.start_time);
    o.Text("link_port", v.link_port);
    o.Bool("link_up", v.link_up);
    o.Number("link_restarts", static_cast<int64_t>(v.link_restarts));
    o.Number("last_frame_received", v.last_frame_received);
    o.Number("last_reply_sent", v.last_reply_sent);
    o.Number("frames_received", static_cast<int64_t>(v.frames_received));
    o.Number("bad_checksums", static_cast<int64_t>(v.bad_checksums));
    o.Text("db_host", v.db_host);
    o.Bool("db_up", v.db_up);
    o.Number("db_last_success", v.db_last_success);
    o.Number("db_down_since", v.db_down_since);
    o.Text("db_error", v.db_error);
    o.Bool("mqtt_enabled", v.mqtt_enabled);
    o.Bool("mqtt_connected", v.mqtt_connected);
    o.Text("mqtt_broker", v.mqtt_broker);
    // Each task is a nested object whose braces come from its own JsonObject in the lambda's
    // scope.
    Array(o.Key("tasks"), v.tasks, [&out](const StatusTask& t) {
      JsonObject task(out);
      task.Text("name", t.name);
      task.Bool("stalled", t.stalled);
    });
    // The JSON key is "silent_after", without the _s of the field.
    o.Number("silent_after", v.silent_after_s);
    Array(o.Key("terminals"), v.terminals, [&out](const StatusTerminal& t) { TerminalJson(out, t); });
    Array(o.Key("errors"), v.errors, [&out](const std::string& e) { out += '"' + JsonEscape(e) + '"'; });
  }
  return out;
}

}  // namespace hav
