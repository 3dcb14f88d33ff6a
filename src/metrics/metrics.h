// Counters and gauges of the running service, served in the Prometheus text
// format by the metrics endpoint and summed up in the systemd STATUS= line.
// Written on the frame path with relaxed atomics only (no lock, no
// allocation); read by the endpoint's thread, which may see counters a frame
// apart from each other, as any scrape may.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace hav {

class Counter {
 public:
  void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "counters must not take a lock");

class Gauge {
 public:
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  int64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Latency histogram with fixed bucket bounds (seconds, as Prometheus wants).
class LatencyHistogram {
 public:
  static constexpr std::array<double, 12> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,   0.25,   0.5,   1,    2.5,   10};
  void Observe(std::chrono::nanoseconds d);
  // Count in bucket i (not cumulative); index kBounds.size() is +Inf.
  uint64_t Bucket(size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
  uint64_t Count() const;
  double SumSeconds() const { return static_cast<double>(sum_us_.load(std::memory_order_relaxed)) / 1e6; }

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<uint64_t> sum_us_{0};
};

struct ServiceMetrics {
  std::array<Counter, 256> frames;  // frames with a valid checksum, by command code
  Counter bad_checksums;
  Counter duplicates;
  Counter replies_sent;  // frames written whole to the radio port
  Counter write_failures;
  Counter db_calls;
  Counter db_errors;
  LatencyHistogram db_latency;
  Gauge link_up;      // 1 while the radio port is open
  Counter link_runs;  // serial reader runs started (the first and each restart)
  Counter store_errors;
  Gauge mqtt_connected;
  Counter mqtt_in;
  Counter mqtt_out;
  Counter mqtt_refused;  // MQTT messages dropped unread: longer than any terminal frame

  // Set while wiring, before the endpoint serves; read-only afterwards.
  int64_t start_time_seconds = 0;  // Unix time of the process start
  std::string link_port;           // radio port name; empty when no link runs
  bool mqtt_enabled = false;
  std::function<size_t()> send_queue_depth;
  std::function<size_t()> broadcast_queue_depth;

  uint64_t FramesTotal() const;
};

// The Prometheus text exposition (version 0.0.4) of `m`.
std::string RenderPrometheus(const ServiceMetrics& m);

// "1,234": digits grouped by three for the human summaries.
std::string GroupDigits(uint64_t n);

}  // namespace hav
