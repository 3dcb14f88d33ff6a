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
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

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
  // Up to 60 s: a call may wait that long for a server that stopped
  // answering (the client's read time-out) and still be a call, not a hang.
  static constexpr std::array<double, 14> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                     0.25,  0.5,    1,     2.5,  10,    30,   60};
  void Observe(std::chrono::nanoseconds d);
  // Count in bucket i (not cumulative); index kBounds.size() is +Inf.
  uint64_t Bucket(size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
  uint64_t Count() const;
  double SumSeconds() const { return static_cast<double>(sum_us_.load(std::memory_order_relaxed)) / 1e6; }

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<uint64_t> sum_us_{0};
};

// Database operations, as the op label names them (DbOpName).
enum class DbOp : uint8_t { kReport, kKey, kCommandPoll, kCommandDelete };
inline constexpr size_t kDbOps = 4;
const char* DbOpName(DbOp op);

// Frames written whole to the radio port, by what they were. The order is
// SendRequest::Origin's (linkstate/link_state.h).
inline constexpr std::array<const char*, 3> kSentKinds = {"reply", "command", "heartbeat"};

// Why the radio link was opened again (havrolincom_link_restarts_total). An
// idle reopen is the link's own minute rule, not a fault.
enum class LinkRestart : uint8_t { kIdle, kOpenFailed, kReadError, kWriteFailed, kFault };
inline constexpr std::array<const char*, 5> kLinkRestartReasons = {"idle", "open_failed", "read_error", "write_failed",
                                                                   "fault"};

// The database as the latest calls saw it. A success is three relaxed stores;
// a failure also keeps its error text, under a lock taken on failures (and
// by readers) only.
class DbState {
 public:
  // `secret` (the configured password) never appears in a kept error text.
  void HideInErrors(std::string secret);
  void Succeeded(int64_t now_s);
  void Failed(int64_t now_s, std::string_view error);

  // False while the latest call failed; true before any call.
  bool up() const { return down_since_.load(std::memory_order_relaxed) == 0; }
  int64_t down_since() const { return down_since_.load(std::memory_order_relaxed); }      // Unix time; 0 when up
  int64_t last_success() const { return last_success_.load(std::memory_order_relaxed); }  // 0: none yet
  std::string last_error() const;

 private:
  std::atomic<int64_t> down_since_{0};
  std::atomic<int64_t> last_success_{0};
  mutable std::mutex mu_;
  std::string error_;
  std::string secret_;
};

// A long-lived task the progress monitor watches, with its latest verdict.
struct WatchedTask {
  explicit WatchedTask(std::string n) : name(std::move(n)) {}
  const std::string name;
  Gauge stalled;  // 1 while the monitor sees no progress
};

class TerminalStats;

struct ServiceMetrics {
  std::array<Counter, 256> frames;  // frames with a valid checksum, by command code
  Counter bad_checksums;
  Counter duplicates;
  std::array<Counter, kSentKinds.size()> radio_sent;  // frames written whole to the radio port, by kind
  Counter write_failures;
  std::array<Counter, kDbOps> db_calls;
  std::array<Counter, kDbOps> db_errors;
  std::array<LatencyHistogram, kDbOps> db_latency;
  DbState db;
  Counter lost_address_busy;  // frames dropped while their terminal's previous frame was in processing
  Counter lost_too_slow;      // replies dropped after 30 s of processing
  Gauge last_frame_received;  // Unix time; 0: none yet
  Gauge last_reply_sent;      // Unix time; 0: none yet
  Gauge link_up;              // 1 while the radio port is open
  Counter link_runs;          // serial reader runs started (the first and each restart)
  std::array<Counter, kLinkRestartReasons.size()> link_restarts;
  Counter store_errors;
  Gauge mqtt_connected;
  Counter mqtt_in;
  Counter mqtt_out;
  Counter mqtt_refused;  // MQTT messages dropped unread: longer than any terminal frame

  // Set while wiring, before the endpoint serves; read-only afterwards.
  int64_t start_time_seconds = 0;  // Unix time of the process start
  std::string version;             // of the build
  std::string link_port;           // radio port name; empty when no link runs
  bool mqtt_enabled = false;
  std::function<size_t()> send_queue_depth;
  std::function<size_t()> broadcast_queue_depth;
  std::function<uint64_t()> send_queue_shed;  // requests refused by a full queue
  std::function<uint64_t()> broadcast_queue_shed;
  std::function<uint64_t()> db_connections_opened;  // by the pool since start
  std::function<size_t()> db_connections_open;      // in use and idle
  std::function<std::string()> db_server;           // "host:port" new connections go to
  std::deque<WatchedTask> tasks;                    // a deque: the monitor keeps pointers to the gauges
  const TerminalStats* terminals = nullptr;         // each terminal's counts (Health's)
  int64_t silent_after_seconds = 30 * 60;           // [metrics] SilentAfter
  std::function<int64_t()> wall_now_s;              // Unix time, for the last hour and silence; 0 unset

  uint64_t FramesTotal() const;
  uint64_t RadioSentTotal() const;
  void CountLinkRestart(LinkRestart why) { link_restarts[static_cast<size_t>(why)].Add(); }
};

// The Prometheus text exposition (version 0.0.4) of `m`.
std::string RenderPrometheus(const ServiceMetrics& m);

// "1,234": digits grouped by three for the human summaries.
std::string GroupDigits(uint64_t n);

}  // namespace hav
