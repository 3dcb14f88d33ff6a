/*
 * Keeps per-terminal counters that the frame path updates without locks. Each MinuteRing slot
 * packs a 16-bit minute stamp and a 16-bit count into one atomic word, updated by
 * compare-and-swap, so a slot left from an earlier minute reads as zero. TerminalStats's recording
 * methods bump relaxed atomics in a fixed table indexed by source and address, and Snapshot copies
 * out the rows that have been seen. Because the loads are relaxed, fields in one snapshot may come
 * from slightly different instants.
 */
#include "metrics/terminals.h"

namespace hav {
namespace {

constexpr uint32_t kCountMask = 0xFFFF;

uint32_t MinuteStamp(int64_t minute) { return static_cast<uint32_t>(minute & 0xFFFF) << 16; }

// Negative times map to minute 0.
int64_t MinuteOf(int64_t now_s) { return now_s >= 0 ? now_s / 60 : 0; }

}  // namespace

void MinuteRing::Add(int64_t now_s) {
  const int64_t minute = MinuteOf(now_s);
  // The slot is the minute modulo 60, e.g. Unix minute 28000123 uses slot 43.
  std::atomic<uint32_t>& slot = slots_[static_cast<size_t>(minute % kMinutes)];
  const uint32_t stamp = MinuteStamp(minute);
  uint32_t seen = slot.load(std::memory_order_relaxed);
  for (;;) {
    uint32_t next = stamp | 1;  // a slot of an earlier hour starts again
    if ((seen & ~kCountMask) == stamp) {
      // Stops at 65535 so the count never carries into the stamp bits.
      if ((seen & kCountMask) == kCountMask) return;  // saturated for this minute
      next = seen + 1;
    }
    // On failure compare_exchange_weak reloads `seen`, so the loop retries against a concurrent
    // writer's value; a spurious failure only loops again.
    if (slot.compare_exchange_weak(seen, next, std::memory_order_relaxed)) return;
  }
}

std::array<uint16_t, MinuteRing::kMinutes> MinuteRing::Last(int64_t now_s) const {
  std::array<uint16_t, kMinutes> out{};
  const int64_t now_minute = MinuteOf(now_s);
  for (size_t i = 0; i < kMinutes; ++i) {
    // Index 0 is 59 minutes before the current minute and index 59 is the current one; minutes
    // before the epoch are skipped.
    const int64_t minute = now_minute - static_cast<int64_t>(kMinutes - 1 - i);
    if (minute < 0) continue;
    const uint32_t v = slots_[static_cast<size_t>(minute % kMinutes)].load(std::memory_order_relaxed);
    // Only a slot whose stamp matches that exact minute contributes; any other stamp leaves the
    // entry at 0.
    if ((v & ~kCountMask) == MinuteStamp(minute)) out[i] = static_cast<uint16_t>(v & kCountMask);
  }
  return out;
}

// The largest possible sum, 60 × 65535, fits in uint32_t.
uint32_t MinuteRing::Sum(int64_t now_s) const {
  uint32_t n = 0;
  for (uint16_t c : Last(now_s)) n += c;
  return n;
}

void TerminalStats::Frame(FrameSource s, uint8_t a, int64_t now_s) {
  TerminalCounters& t = Of(s, a);
  t.frames.fetch_add(1, kRelaxed);
  t.last_frame.store(now_s, kRelaxed);
  t.frames_per_minute.Add(now_s);
}

void TerminalStats::Repeat(FrameSource s, uint8_t a, int64_t now_s) {
  TerminalCounters& t = Of(s, a);
  t.repeats.fetch_add(1, kRelaxed);
  t.repeats_per_minute.Add(now_s);
}

std::vector<TerminalRow> TerminalStats::Snapshot(int64_t now_s) const {
  std::vector<TerminalRow> rows;
  for (size_t a = 0; a < kAddresses; ++a) {
    for (size_t s = 0; s < kFrameSources.size(); ++s) {
      const TerminalCounters& t = rows_[s][a];
      const uint32_t frames = t.frames.load(kRelaxed), bad = t.bad_checksums.load(kRelaxed);
      // A terminal counts as seen after one valid frame or one bad checksum; repeats alone do not
      // make a row.
      if (frames == 0 && bad == 0) continue;
      TerminalRow r;
      r.address = static_cast<uint8_t>(a);
      r.source = static_cast<FrameSource>(s);
      r.frames = frames;
      r.bad_checksums = bad;
      r.repeats = t.repeats.load(kRelaxed);
      r.readings = t.readings.load(kRelaxed);
      r.key_reports = t.key_reports.load(kRelaxed);
      r.replies = t.replies.load(kRelaxed);
      r.last_frame = t.last_frame.load(kRelaxed);
      r.last_clock_reply = t.last_clock_reply.load(kRelaxed);
      r.frames_per_minute = t.frames_per_minute.Last(now_s);
      // Summed from the array already copied into the row, so frames_last_hour equals the sum of
      // the per-minute counts shown.
      for (uint16_t c : r.frames_per_minute) r.frames_last_hour += c;
      r.repeats_last_hour = t.repeats_per_minute.Sum(now_s);
      rows.push_back(r);
    }
  }
  return rows;
}

}  // namespace hav
