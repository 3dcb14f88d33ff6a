// Each terminal's counts as frame processing keeps them: by address and by
// the way the frame came, at the fake clock's wall time.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "metrics/health.h"
#include "protocol/protocol_fixture.h"

namespace hav::testing {
namespace {

// Fixture that builds a second FrameProcessor, counted, wired to a Health whose per-terminal
// counters the tests read back.
class TerminalCountsTest : public ProtocolTest {
 protected:
  // Goes through the const overload of the terminals' Of, so looking up a terminal only reads.
  const TerminalCounters& Of(FrameSource s, uint8_t a) const { return std::as_const(health->terminals).Of(s, a); }
  // The fake clock's wall time in epoch seconds, which is what the counters store as their
  // timestamps.
  int64_t WallSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(FixedWallTime().time_since_epoch()).count();
  }

  // health is declared before counted, so it is built first and the raw pointer handed to counted
  // is valid from the start.
  std::unique_ptr<Health> health = std::make_unique<Health>();
  FrameProcessor counted{ctx, timing, db, store, counter, broadcast, pending, health.get()};
};

TEST_F(TerminalCountsTest, WeightReportsCountFramesRepeatsAndReadingsStored) {
  Bytes payload = WeightRecordBytes();
  Bytes more = WeightRecordBytes(0x60, 0xDE, 0xA5, 0x1E, 0x00, 0x01, 0x00);
  payload.insert(payload.end(), more.begin(), more.end());
  // The payload holds two weight records, so a stored frame adds 2 readings.
  const Bytes frame = MakeFrame(5, 0xE0, payload, 0x44);
  db.weights_fail = "ProcTimeWeight refused";
  counted.ProcessBuf(frame);  // not stored: no readings, and no record, so the next one is new
  db.weights_fail.clear();
  counted.ProcessBuf(frame);
  counted.ProcessBuf(frame);  // the ack got lost: a repeat, not stored again
  const TerminalCounters& t = Of(FrameSource::kRadio, 5);
  // All three frames count, including the one whose database call failed.
  EXPECT_EQ(t.frames.load(), 3u);
  EXPECT_EQ(t.repeats.load(), 1u);
  // Only the second frame was stored, and it gave 2 readings.
  EXPECT_EQ(t.readings.load(), 2u);
  EXPECT_EQ(t.last_frame.load(), WallSeconds());
  // The one repeat falls inside the one-minute window that ends at the current wall second.
  EXPECT_EQ(t.repeats_per_minute.Sum(WallSeconds()), 1u);
  // Counters are kept apart by source, so the radio frames leave the MQTT counters of terminal 5
  // at zero.
  EXPECT_EQ(Of(FrameSource::kMqtt, 5).frames.load(), 0u);

  // The same kind of frame, sent over MQTT, is counted only under kMqtt for terminal 7.
  counted.ProcessBuf(MakeFrame(7, 0xF0, WeightRecordBytes(), 0x01), FrameSource::kMqtt);
  EXPECT_EQ(Of(FrameSource::kMqtt, 7).frames.load(), 1u);
  EXPECT_EQ(Of(FrameSource::kMqtt, 7).readings.load(), 1u);
  EXPECT_EQ(Of(FrameSource::kRadio, 7).frames.load(), 0u);
}

TEST_F(TerminalCountsTest, BadChecksumsKeyReportsAndClockRepliesCountForTheirTerminal) {
  Bytes bad = MakeFrame(9, 0xF0, WeightRecordBytes(), 1);
  // Flipping the low bit of the checksum byte makes the checksum fail.
  bad.back() ^= 0x01;
  counted.ProcessBuf(bad, FrameSource::kMqtt);
  EXPECT_EQ(Of(FrameSource::kMqtt, 9).bad_checksums.load(), 1u);
  // A frame with a bad checksum is counted only as a bad checksum, never as a frame.
  EXPECT_EQ(Of(FrameSource::kMqtt, 9).frames.load(), 0u);

  const Bytes key = MakeFrame(5, 0xF1, KeyPayload(), 0x21);
  // A key report whose ProcNewButton call fails is not counted.
  db.button_answer = Result<std::optional<std::string>>::Fail("ProcNewButton refused");
  counted.ProcessBuf(key);
  EXPECT_EQ(Of(FrameSource::kRadio, 5).key_reports.load(), 0u);
  db.button_answer = {std::string("7e0505110100"), {}};
  counted.ProcessBuf(key);
  counted.ProcessBuf(key);  // a repeat: answered again, stored once
  EXPECT_EQ(Of(FrameSource::kRadio, 5).key_reports.load(), 1u);
  EXPECT_EQ(Of(FrameSource::kRadio, 5).repeats.load(), 1u);

  // Stays zero until the terminal has been sent a clock reply.
  EXPECT_EQ(Of(FrameSource::kRadio, 6).last_clock_reply.load(), 0);
  // Moving the wall clock 90 s ahead lets the reply's timestamp be told apart from the fixture's
  // starting time.
  clock.SetWall(FixedWallTime() + std::chrono::seconds(90));
  EXPECT_FALSE(counted.ProcessBuf(MakeFrame(6, 0xF8, {0x00}, 0x09)).empty());
  // Both the clock-reply time and the last-frame time take the moved clock: WallSeconds() + 90.
  EXPECT_EQ(Of(FrameSource::kRadio, 6).last_clock_reply.load(), WallSeconds() + 90);
  EXPECT_EQ(Of(FrameSource::kRadio, 6).last_frame.load(), WallSeconds() + 90);
}

}  // namespace
}  // namespace hav::testing
