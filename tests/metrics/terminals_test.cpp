// The per-terminal table: counts by address and source, and the hour of
// per-minute counts whose slots from an earlier hour read as zero.
#include "metrics/terminals.h"

#include <gtest/gtest.h>

namespace hav {
namespace {

constexpr int64_t kT0 = 1'765'000'000 / 60 * 60;  // at the start of a minute

TEST(MinuteRingTest, KeepsTheLastHourAndForgetsOlderMinutes) {
  MinuteRing ring;
  ring.Add(kT0);
  ring.Add(kT0 + 59);
  ring.Add(kT0 + 60);
  auto last = ring.Last(kT0 + 60);
  EXPECT_EQ(last[58], 2);
  EXPECT_EQ(last[59], 1);
  EXPECT_EQ(ring.Sum(kT0 + 60), 3u);
  // Fifty-nine minutes on, the first minute is the oldest still shown.
  EXPECT_EQ(ring.Last(kT0 + 59 * 60)[0], 2);
  // An hour on, it is gone, and a count in its slot starts afresh.
  EXPECT_EQ(ring.Sum(kT0 + 3600 + 60), 0u);
  ring.Add(kT0 + 3600);
  EXPECT_EQ(ring.Last(kT0 + 3600)[59], 1);
  // Far in the future, the minute stamp wraps and still reads as stale.
  EXPECT_EQ(ring.Sum(kT0 + 65536 * 60), 0u);
}

TEST(TerminalStatsTest, CountsByAddressAndSourceAndListsOnlyTerminalsSeen) {
  TerminalStats t;
  t.Frame(FrameSource::kRadio, 5, kT0);
  t.Frame(FrameSource::kRadio, 5, kT0 + 61);
  t.Repeat(FrameSource::kRadio, 5, kT0 + 61);
  t.Readings(FrameSource::kRadio, 5, 35);
  t.Reply(FrameSource::kRadio, 5);
  t.ClockReply(FrameSource::kRadio, 5, kT0 + 61);
  t.Frame(FrameSource::kMqtt, 5, kT0 + 10);
  t.KeyReport(FrameSource::kMqtt, 5);
  t.BadChecksum(FrameSource::kRadio, 200);  // seen, though nothing valid came

  const auto rows = t.Snapshot(kT0 + 120);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].address, 5);
  EXPECT_EQ(rows[0].source, FrameSource::kRadio);
  EXPECT_EQ(rows[0].frames, 2u);
  EXPECT_EQ(rows[0].repeats, 1u);
  EXPECT_EQ(rows[0].readings, 35u);
  EXPECT_EQ(rows[0].replies, 1u);
  EXPECT_EQ(rows[0].last_frame, kT0 + 61);
  EXPECT_EQ(rows[0].last_clock_reply, kT0 + 61);
  EXPECT_EQ(rows[0].frames_last_hour, 2u);
  EXPECT_EQ(rows[0].repeats_last_hour, 1u);
  EXPECT_EQ(rows[0].frames_per_minute[57], 1);
  EXPECT_EQ(rows[0].frames_per_minute[58], 1);
  EXPECT_EQ(rows[1].source, FrameSource::kMqtt);
  EXPECT_EQ(rows[1].key_reports, 1u);
  EXPECT_EQ(rows[2].address, 200);
  EXPECT_EQ(rows[2].bad_checksums, 1u);
  EXPECT_EQ(rows[2].frames, 0u);
}

}  // namespace
}  // namespace hav
