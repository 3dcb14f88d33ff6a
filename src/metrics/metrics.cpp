#include "metrics/metrics.h"

#include <fmt/format.h>

#include <iterator>

namespace hav {
namespace {

void Header(std::string& out, const char* name, const char* type, const char* help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void Single(std::string& out, const char* name, const char* type, const char* help, uint64_t value) {
  Header(out, name, type, help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

// Label values as the exposition format quotes them.
std::string LabelValue(const std::string& s) {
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

void Histogram(std::string& out, const char* name, const char* help, const LatencyHistogram& h) {
  Header(out, name, "histogram", help);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < LatencyHistogram::kBounds.size(); ++i) {
    cumulative += h.Bucket(i);
    fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", name, LatencyHistogram::kBounds[i],
                   cumulative);
  }
  cumulative += h.Bucket(LatencyHistogram::kBounds.size());
  fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n{}_sum {}\n{}_count {}\n", name, cumulative,
                 name, h.SumSeconds(), name, cumulative);
}

}  // namespace

void LatencyHistogram::Observe(std::chrono::nanoseconds d) {
  const double s = std::chrono::duration<double>(d).count();
  size_t i = 0;
  while (i < kBounds.size() && s > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  sum_us_.fetch_add(us > 0 ? static_cast<uint64_t>(us) : 0, std::memory_order_relaxed);
}

uint64_t LatencyHistogram::Count() const {
  uint64_t n = 0;
  for (const auto& b : buckets_) n += b.load(std::memory_order_relaxed);
  return n;
}

uint64_t ServiceMetrics::FramesTotal() const {
  uint64_t n = 0;
  for (const Counter& c : frames) n += c.Get();
  return n;
}

std::string RenderPrometheus(const ServiceMetrics& m) {
  std::string out;
  out.reserve(4096);
  Single(out, "havrolincom_start_time_seconds", "gauge", "Start time of the process since the Unix epoch.",
         static_cast<uint64_t>(m.start_time_seconds));

  Header(out, "havrolincom_frames_received_total", "counter",
         "Terminal frames with a valid checksum, by command code (radio link and MQTT).");
  for (size_t code = 0; code < m.frames.size(); ++code) {
    if (uint64_t n = m.frames[code].Get()) {
      fmt::format_to(std::back_inserter(out), "havrolincom_frames_received_total{{code=\"0x{:02x}\"}} {}\n", code, n);
    }
  }
  Single(out, "havrolincom_bad_checksums_total", "counter", "Frames dropped for a wrong checksum.",
         m.bad_checksums.Get());
  Single(out, "havrolincom_duplicate_frames_total", "counter", "Repeated frames answered without storing.",
         m.duplicates.Get());
  Single(out, "havrolincom_replies_sent_total", "counter", "Frames written whole to the radio port.",
         m.replies_sent.Get());
  Single(out, "havrolincom_write_failures_total", "counter", "Failed writes to the radio port.",
         m.write_failures.Get());
  Single(out, "havrolincom_db_calls_total", "counter", "Database calls of frame processing and the command poll.",
         m.db_calls.Get());
  Single(out, "havrolincom_db_errors_total", "counter", "Database calls that failed.", m.db_errors.Get());
  Histogram(out, "havrolincom_db_call_duration_seconds", "Duration of database calls.", m.db_latency);

  Header(out, "havrolincom_queue_depth", "gauge", "Requests waiting in the service's queues (capacity 100).");
  fmt::format_to(std::back_inserter(out), "havrolincom_queue_depth{{queue=\"send\"}} {}\n",
                 m.send_queue_depth ? m.send_queue_depth() : 0);
  fmt::format_to(std::back_inserter(out), "havrolincom_queue_depth{{queue=\"broadcast\"}} {}\n",
                 m.broadcast_queue_depth ? m.broadcast_queue_depth() : 0);

  Header(out, "havrolincom_link_up", "gauge", "1 while the radio port is open.");
  fmt::format_to(std::back_inserter(out), "havrolincom_link_up{{port=\"{}\"}} {}\n", LabelValue(m.link_port),
                 m.link_up.Get());
  Single(out, "havrolincom_link_runs_total", "counter",
         "Serial reader runs started: the first, then one per restart of the link.", m.link_runs.Get());
  Single(out, "havrolincom_store_errors_total", "counter", "Failed operations of the key-value store.",
         m.store_errors.Get());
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
  return out;
}

std::string GroupDigits(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace hav
