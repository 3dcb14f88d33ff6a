// Health of each terminal, by address and by the way its frames came (radio
// link or MQTT): frames, repeats, bad checksums, readings and key reports
// stored, replies, the time of the last frame and of the last clock reply,
// and frames and repeats per minute over the last hour. Written on the frame
// path with relaxed atomics only (no lock, no allocation); read by the
// metrics endpoint, the status page and `status --terminals`.
// The table is fixed: one row for each of the 256 addresses of each source,
// 260 KiB (512 rows of 520 bytes) whatever the traffic.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hav {

enum class FrameSource : uint8_t { kRadio, kMqtt };
inline constexpr std::array<const char*, 2> kFrameSources = {"radio", "mqtt"};

// Counts per minute over the last hour, in a ring of one slot per minute.
// Each slot holds its minute's stamp beside the count, so a slot left over
// from an earlier hour reads as zero and is started afresh by the next count.
class MinuteRing {
 public:
  static constexpr size_t kMinutes = 60;
  void Add(int64_t now_s);
  // Counts of the last kMinutes minutes, oldest first, the current minute last.
  std::array<uint16_t, kMinutes> Last(int64_t now_s) const;
  uint32_t Sum(int64_t now_s) const;

 private:
  // High 16 bits: the minute (Unix minutes, modulo 2^16); low 16: the count.
  std::array<std::atomic<uint32_t>, kMinutes> slots_{};
};

struct TerminalCounters {
  std::atomic<uint32_t> frames{0};  // frames with a valid checksum
  std::atomic<uint32_t> repeats{0};
  std::atomic<uint32_t> bad_checksums{0};
  std::atomic<uint32_t> readings{0};  // weight readings stored
  std::atomic<uint32_t> key_reports{0};
  std::atomic<uint32_t> replies{0};
  std::atomic<int64_t> last_frame{0};        // Unix time; 0: never
  std::atomic<int64_t> last_clock_reply{0};  // Unix time; 0: never
  MinuteRing frames_per_minute;
  MinuteRing repeats_per_minute;
};

// One row of a snapshot: a terminal that has been seen from one source.
struct TerminalRow {
  uint8_t address = 0;
  FrameSource source = FrameSource::kRadio;
  uint32_t frames = 0, repeats = 0, bad_checksums = 0, readings = 0, key_reports = 0, replies = 0;
  int64_t last_frame = 0, last_clock_reply = 0;
  uint32_t frames_last_hour = 0, repeats_last_hour = 0;
  std::array<uint16_t, MinuteRing::kMinutes> frames_per_minute{};  // oldest first
};

class TerminalStats {
 public:
  static constexpr size_t kAddresses = 256;

  // A frame with a valid checksum (`now_s`: Unix time).
  void Frame(FrameSource s, uint8_t a, int64_t now_s);
  void Repeat(FrameSource s, uint8_t a, int64_t now_s);
  void BadChecksum(FrameSource s, uint8_t a) { Of(s, a).bad_checksums.fetch_add(1, kRelaxed); }
  void Readings(FrameSource s, uint8_t a, uint32_t n) { Of(s, a).readings.fetch_add(n, kRelaxed); }
  void KeyReport(FrameSource s, uint8_t a) { Of(s, a).key_reports.fetch_add(1, kRelaxed); }
  void Reply(FrameSource s, uint8_t a) { Of(s, a).replies.fetch_add(1, kRelaxed); }
  void ClockReply(FrameSource s, uint8_t a, int64_t now_s) { Of(s, a).last_clock_reply.store(now_s, kRelaxed); }

  // Every terminal seen (a frame or a bad checksum), by address, radio first.
  std::vector<TerminalRow> Snapshot(int64_t now_s) const;

  const TerminalCounters& Of(FrameSource s, uint8_t a) const { return rows_[static_cast<size_t>(s)][a]; }

 private:
  static constexpr std::memory_order kRelaxed = std::memory_order_relaxed;
  TerminalCounters& Of(FrameSource s, uint8_t a) { return rows_[static_cast<size_t>(s)][a]; }
  std::array<std::array<TerminalCounters, kAddresses>, kFrameSources.size()> rows_{};
};

}  // namespace hav
