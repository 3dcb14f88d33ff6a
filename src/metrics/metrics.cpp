/*
 * Renders ServiceMetrics as Prometheus text and implements the histogram, database-state and
 * summing members that metrics.h declares. RenderPrometheus appends every family to one string
 * through small helpers: Header writes a family's HELP and TYPE lines, then Single, Labelled or
 * HistogramSeries write its samples. Families come out in a fixed order, and the terminal section
 * is handed to RenderTerminals. Callbacks in ServiceMetrics that were never set read as 0. DbState
 * keeps its timestamps in relaxed atomics and takes its mutex only for the error text and the
 * secret.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>

#include "metrics/terminal_page.h"

namespace hav {
namespace {

// Each family's samples follow exactly one Header call, so HELP and TYPE always come before the
// family's samples.
void Header(std::string& out, const char* name, const char* type, const char* help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// A family with one unlabelled sample, e.g. "havrolincom_db_up 1".
void Single(std::string& out, const char* name, const char* type, const char* help, uint64_t value) {
  Header(out, name, type, help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

// Label values as the exposition format quotes them.
std::string LabelValue(const std::string& s) {
  // A backslash or quote gets a backslash in front, and a newline becomes the two characters \n;
  // every other byte passes unchanged, so a"b becomes a\"b.
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// The buckets, sum and count of one histogram series; `labels` ends in a
// comma when not empty.
void HistogramSeries(std::string& out, const char* name, const std::string& labels, const LatencyHistogram& h) {
  // Bucket(i) counts only its own range, while the exposition wants running totals: with own
  // counts 2 and 3, le="0.001" shows 2 and le="0.0025" shows 5.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < LatencyHistogram::kBounds.size(); ++i) {
    cumulative += h.Bucket(i);
    fmt::format_to(std::back_inserter(out), "{}_bucket{{{}le=\"{}\"}} {}\n", name, labels, LatencyHistogram::kBounds[i],
                   cumulative);
  }
  // Adding the overflow bucket last makes +Inf equal the total, which is also written as _count.
  cumulative += h.Bucket(LatencyHistogram::kBounds.size());
  // _sum and _count take the labels without the le pair: "op=\"key\"," becomes {op="key"}, and
  // empty labels give no braces at all.
  const std::string plain = labels.empty() ? "" : "{" + labels.substr(0, labels.size() - 1) + "}";
  fmt::format_to(std::back_inserter(out), "{}_bucket{{{}le=\"+Inf\"}} {}\n{}_sum{} {}\n{}_count{} {}\n", name, labels,
                 cumulative, name, plain, h.SumSeconds(), name, plain, cumulative);
}

// One sample of a family with a single label.
void Labelled(std::string& out, const char* name, const char* label, const std::string& value, uint64_t n) {
  // Only the value is escaped; the family name and label name are literals from this file.
  fmt::format_to(std::back_inserter(out), "{}{{{}=\"{}\"}} {}\n", name, label, LabelValue(value), n);
}

void RenderDatabase(std::string& out, const ServiceMetrics& m) {
  // Writes one sample per operation in DbOp order, zeros included, so every op label is always
  // present.
  auto per_op = [&](const char* name, const char* help, const std::array<Counter, kDbOps>& counters) {
    Header(out, name, "counter", help);
    for (size_t op = 0; op < kDbOps; ++op) {
      Labelled(out, name, "op", DbOpName(static_cast<DbOp>(op)), counters[op].Get());
    }
  };
  per_op("havrolincom_db_calls_total", "Database calls, by operation.", m.db_calls);
  per_op("havrolincom_db_errors_total", "Database calls that failed, by operation.", m.db_errors);
  Header(out, "havrolincom_db_call_duration_seconds", "histogram", "Duration of database calls, by operation.");
  for (size_t op = 0; op < kDbOps; ++op) {
    HistogramSeries(out, "havrolincom_db_call_duration_seconds",
                    fmt::format("op=\"{}\",", DbOpName(static_cast<DbOp>(op))), m.db_latency[op]);
  }
  // up() is also true before any database call, so a fresh process reports 1.
  Single(out, "havrolincom_db_up", "gauge", "0 while the latest database call failed, else 1.", m.db.up() ? 1 : 0);
  Single(out, "havrolincom_db_last_success_seconds", "gauge",
         "Time of the latest successful database call since the Unix epoch; 0 before the first.",
         static_cast<uint64_t>(m.db.last_success()));
  Single(out, "havrolincom_db_down_since_seconds", "gauge",
         "Time of the first failed call since the latest success, since the Unix epoch; 0 while up.",
         static_cast<uint64_t>(m.db.down_since()));
  Single(out, "havrolincom_db_connections_opened_total", "counter", "Database connections opened by the pool.",
         m.db_connections_opened ? m.db_connections_opened() : 0);
  Single(out, "havrolincom_db_connections_open", "gauge", "Database connections open now, in use or idle.",
         m.db_connections_open ? m.db_connections_open() : 0);
  // The server and last-error families are written only when there is a sample to put under their
  // header.
  if (m.db_server) {
    Header(out, "havrolincom_db_server_info", "gauge",
           "The database server new connections go to: the first listed one that answers.");
    Labelled(out, "havrolincom_db_server_info", "server", m.db_server(), 1);
  }
  if (std::string error = m.db.last_error(); !error.empty()) {
    Header(out, "havrolincom_db_last_error_info", "gauge", "The error of the latest failed database call.");
    Labelled(out, "havrolincom_db_last_error_info", "error", error, 1);
  }
}

void RenderLosses(std::string& out, const ServiceMetrics& m) {
  const char* name = "havrolincom_frames_lost_total";
  Header(out, name, "counter", "Frames and replies dropped before they reached the radio port, by reason.");
  // The two queue-full counts come from the queues' own callbacks, not from a Counter here.
  Labelled(out, name, "reason", "address_busy", m.lost_address_busy.Get());
  Labelled(out, name, "reason", "send_queue_full", m.send_queue_shed ? m.send_queue_shed() : 0);
  Labelled(out, name, "reason", "broadcast_queue_full", m.broadcast_queue_shed ? m.broadcast_queue_shed() : 0);
  Labelled(out, name, "reason", "too_slow", m.lost_too_slow.Get());
}

void RenderRadio(std::string& out, const ServiceMetrics& m) {
  Header(out, "havrolincom_radio_frames_sent_total", "counter", "Frames written whole to the radio port, by kind.");
  // Index k of radio_sent matches kSentKinds[k], so the labels follow that array's order.
  for (size_t k = 0; k < kSentKinds.size(); ++k) {
    Labelled(out, "havrolincom_radio_frames_sent_total", "kind", kSentKinds[k], m.radio_sent[k].Get());
  }
  Single(out, "havrolincom_replies_sent_total", "counter",
         "Frames written whole to the radio port, of every kind (the sum of havrolincom_radio_frames_sent_total).",
         m.RadioSentTotal());
  Single(out, "havrolincom_write_failures_total", "counter", "Failed writes to the radio port.",
         m.write_failures.Get());
  Single(out, "havrolincom_last_frame_received_seconds", "gauge",
         "Time of the latest frame with a valid checksum since the Unix epoch; 0 before the first.",
         static_cast<uint64_t>(m.last_frame_received.Get()));
  Single(out, "havrolincom_last_reply_sent_seconds", "gauge",
         "Time of the latest reply written to the radio port since the Unix epoch; 0 before the first.",
         static_cast<uint64_t>(m.last_reply_sent.Get()));
  Header(out, "havrolincom_link_up", "gauge", "1 while the radio port is open.");
  Labelled(out, "havrolincom_link_up", "port", m.link_port, static_cast<uint64_t>(m.link_up.Get()));
  Single(out, "havrolincom_link_runs_total", "counter",
         "Serial reader runs started: the first, then one per restart of the link.", m.link_runs.Get());
  Header(out, "havrolincom_link_restarts_total", "counter",
         "Reopenings of the radio link, by reason; idle (a minute without data) is the link's rule, not a fault, "
         "and open_failed counts each failed attempt.");
  // CountLinkRestart indexes by the LinkRestart value, which lines up with kLinkRestartReasons.
  for (size_t r = 0; r < kLinkRestartReasons.size(); ++r) {
    Labelled(out, "havrolincom_link_restarts_total", "reason", kLinkRestartReasons[r], m.link_restarts[r].Get());
  }
}

}  // namespace

// Finds the first bound the duration does not exceed, since buckets are "less or equal": 0.003 s
// passes 0.001 and 0.0025 and lands at index 2 (0.005); anything over 60 s lands at index 14, the
// +Inf slot.
void LatencyHistogram::Observe(std::chrono::nanoseconds d) {
  const double s = std::chrono::duration<double>(d).count();
  size_t i = 0;
  while (i < kBounds.size() && s > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole microseconds, so parts below a microsecond are dropped, and a
  // negative duration adds 0.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  sum_us_.fetch_add(us > 0 ? static_cast<uint64_t>(us) : 0, std::memory_order_relaxed);
}

// Includes the +Inf slot; with relaxed loads, a concurrent Observe may already be counted in one
// bucket while others are not.
uint64_t LatencyHistogram::Count() const {
  uint64_t n = 0;
  for (const auto& b : buckets_) n += b.load(std::memory_order_relaxed);
  return n;
}

const char* DbOpName(DbOp op) {
  switch (op) {
    case DbOp::kReport: return "report";
    case DbOp::kKey: return "key";
    case DbOp::kCommandPoll: return "command_poll";
    case DbOp::kCommandDelete: return "command_delete";
  }
  // Reached only for a value outside the four enumerators.
  return "unknown";
}

void DbState::HideInErrors(std::string secret) {
  std::lock_guard lock(mu_);
  secret_ = std::move(secret);
}

// Resetting down_since_ to 0 makes up() true again; the last error text is kept.
void DbState::Succeeded(int64_t now_s) {
  last_success_.store(now_s, std::memory_order_relaxed);
  down_since_.store(0, std::memory_order_relaxed);
}

// The copy is made before locking, so only the replace and the store happen under the lock.
void DbState::Failed(int64_t now_s, std::string_view error) {
  std::string text(error);
  std::lock_guard lock(mu_);
  // An empty secret is skipped, since find would match it at every position.
  if (!secret_.empty()) {
    // The search resumes after the inserted "***", so stars already written are not searched
    // again.
    for (size_t at = text.find(secret_); at != std::string::npos; at = text.find(secret_, at + 3)) {
      text.replace(at, secret_.size(), "***");
    }
  }
  error_ = std::move(text);
  int64_t up = 0;
  // Sets down_since_ only when it was 0, so it keeps the time of the first failure in a run; a
  // now_s of 0 or less is stored as 1, because 0 means up.
  down_since_.compare_exchange_strong(up, now_s > 0 ? now_s : 1, std::memory_order_relaxed);
}

std::string DbState::last_error() const {
  // Returns a copy, so the caller holds no reference into the guarded string.
  std::lock_guard lock(mu_);
  return error_;
}

// The sum of relaxed reads may mix values from slightly different moments, as any scrape may.
uint64_t ServiceMetrics::RadioSentTotal() const {
  uint64_t n = 0;
  for (const Counter& c : radio_sent) n += c.Get();
  return n;
}

uint64_t ServiceMetrics::FramesTotal() const {
  uint64_t n = 0;
  for (const Counter& c : frames) n += c.Get();
  return n;
}

std::string RenderPrometheus(const ServiceMetrics& m) {
  std::string out;
  // Reserving up front avoids repeated growth while the families are appended.
  out.reserve(8192);
  Single(out, "havrolincom_start_time_seconds", "gauge", "Start time of the process since the Unix epoch.",
         static_cast<uint64_t>(m.start_time_seconds));
  Header(out, "havrolincom_build_info", "gauge", "The version of the running build.");
  Labelled(out, "havrolincom_build_info", "version", m.version, 1);

  Header(out, "havrolincom_frames_received_total", "counter",
         "Terminal frames with a valid checksum, by command code (radio link and MQTT).");
  for (size_t code = 0; code < m.frames.size(); ++code) {
    // Codes never seen are left out; the code is written as two hex digits, so 10 becomes
    // code="0x0a".
    if (uint64_t n = m.frames[code].Get()) {
      fmt::format_to(std::back_inserter(out), "havrolincom_frames_received_total{{code=\"0x{:02x}\"}} {}\n", code, n);
    }
  }
  Single(out, "havrolincom_bad_checksums_total", "counter", "Frames dropped for a wrong checksum.",
         m.bad_checksums.Get());
  Single(out, "havrolincom_duplicate_frames_total", "counter", "Repeated frames answered without storing.",
         m.duplicates.Get());
  RenderLosses(out, m);
  RenderRadio(out, m);
  RenderDatabase(out, m);

  Header(out, "havrolincom_queue_depth", "gauge", "Requests waiting in the service's queues (capacity 100).");
  fmt::format_to(std::back_inserter(out), "havrolincom_queue_depth{{queue=\"send\"}} {}\n",
                 m.send_queue_depth ? m.send_queue_depth() : 0);
  fmt::format_to(std::back_inserter(out), "havrolincom_queue_depth{{queue=\"broadcast\"}} {}\n",
                 m.broadcast_queue_depth ? m.broadcast_queue_depth() : 0);
  Single(out, "havrolincom_store_errors_total", "counter", "Failed operations of the key-value store.",
         m.store_errors.Get());
  // With no watched tasks the stalled family is omitted entirely, header included.
  if (!m.tasks.empty()) {
    Header(out, "havrolincom_task_stalled", "gauge", "1 while the watchdog sees no progress in the task.");
    for (const WatchedTask& t : m.tasks) {
      Labelled(out, "havrolincom_task_stalled", "task", t.name, static_cast<uint64_t>(t.stalled.Get()));
    }
  }
  Single(out, "havrolincom_mqtt_enabled", "gauge", "1 when the MQTT bridge is configured.",
         static_cast<uint64_t>(m.mqtt_enabled ? 1 : 0));
  Single(out, "havrolincom_mqtt_connected", "gauge", "1 while the MQTT bridge is connected.",
         static_cast<uint64_t>(m.mqtt_connected.Get()));
  Header(out, "havrolincom_mqtt_messages_total", "counter", "MQTT messages taken in and published.");
  fmt::format_to(std::back_inserter(out), "havrolincom_mqtt_messages_total{{direction=\"in\"}} {}\n", m.mqtt_in.Get());
  fmt::format_to(std::back_inserter(out), "havrolincom_mqtt_messages_total{{direction=\"out\"}} {}\n",
                 m.mqtt_out.Get());
  Header(out, "havrolincom_mqtt_messages_refused_total", "counter",
         "MQTT messages refused before processing, by reason.");
  fmt::format_to(std::back_inserter(out), "havrolincom_mqtt_messages_refused_total{{reason=\"too_long\"}} {}\n",
                 m.mqtt_refused.Get());
  // Without wall_now_s, RenderTerminals receives 0 as the current time.
  if (m.terminals) RenderTerminals(out, *m.terminals, m.wall_now_s ? m.wall_now_s() : 0, m.silent_after_seconds);
  return out;
}

std::string GroupDigits(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before digit i whenever the digits still left are a multiple of three: for
    // 1234567 (7 digits), commas fall before i=1 and i=4, giving "1,234,567"; 0 gives "0".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace hav
