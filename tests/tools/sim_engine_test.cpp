// The simulator's terminals against a scripted service: replies accepted or
// flagged, retransmission under the E-code with the same tailer, commands
// acknowledged, pacing.
#include <gtest/gtest.h>

#include <chrono>

#include "sim/api_codec.h"
#include "sim/device_frame.h"
#include "sim/engine.h"

namespace havsim {
namespace {

using namespace std::chrono_literals;
using Time = Engine::Time;

Bytes H(const std::string& spaced) {
  std::string digits;
  for (char c : spaced) {
    if (c != ' ') digits += c;
  }
  return *hav::DecodeHex(digits);
}

std::string S(ByteSpan b) { return hav::SpacedHex(b); }

Bytes Sealed(Bytes f) {
  FillChecksum(f);
  return f;
}

// The service's acknowledgement reply to a report frame.
Bytes AckFor(const Bytes& report) { return Sealed({0x7E, 0x04, report[2], 0x10, report[report[1]], 0}); }

Bytes ClockReply(uint8_t addr, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  auto p = PackDateTime(local);
  return Sealed({0x7E, 0x08, addr, 0x18, p[0], p[1], p[2], p[3], 0x03, 0});
}

// What the service writes in API framing: one transmit request.
Bytes Transmit(const RadioAddress& dest, const Bytes& payload) {
  Bytes data{0x10, 0x01};
  data.insert(data.end(), dest.begin(), dest.end());
  data.insert(data.end(), {0xFF, 0xFE, 0x00, 0xC0});
  data.insert(data.end(), payload.begin(), payload.end());
  return EncodeApiFrame(data);
}

// The device frame inside a receive packet the engine wrote.
Bytes Unwrap(const Bytes& wire, RadioAddress* source = nullptr) {
  ApiFrameReader r;
  auto frames = r.Feed(wire);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].checksum_ok);
  EXPECT_EQ(frames[0].data[0], 0x90);
  if (source) std::copy(frames[0].data.begin() + 1, frames[0].data.begin() + 9, source->begin());
  return Bytes(frames[0].data.begin() + 12, frames[0].data.end());
}

class EngineTest : public ::testing::Test {
 protected:
  Engine Make(std::vector<std::pair<Kind, int>> mix) {
    opt_.mix = std::move(mix);
    return Engine(opt_);
  }
  EngineOptions opt_;
  Time t0_ = Time(100s);
  std::time_t wall_ = std::time(nullptr);
};

TEST_F(EngineTest, WeightReportAnsweredByAckWithItsTailer) {
  opt_.max_frames = 1;
  Engine e = Make({{Kind::kWeight, 1}});
  auto out = e.Tick(t0_, wall_);
  ASSERT_EQ(out.size(), 1u);
  const Bytes report = out[0];
  EXPECT_EQ(report[3], 0xF0);
  EXPECT_TRUE(ChecksumValid(report));

  EXPECT_TRUE(e.OnBytes(AckFor(report), t0_ + 3ms, wall_).empty());
  EXPECT_EQ(e.stats().replies, 1u);
  EXPECT_EQ(e.stats().mismatches, 0u);
  ASSERT_EQ(e.stats().latencies_ms.size(), 1u);
  EXPECT_DOUBLE_EQ(e.stats().latencies_ms[0], 3.0);
  // The readings acknowledged, as the service stores one row per reading.
  EXPECT_EQ(e.stats().weight_records, (report[1] - 4u) / 7u);
  EXPECT_GE(e.stats().weight_records, 1u);
  EXPECT_EQ(e.stats().last_reply - e.stats().first_sent, 3ms);
  EXPECT_TRUE(e.Tick(t0_ + 4ms, wall_).empty());
  EXPECT_TRUE(e.Finished(t0_ + 4ms));
}

TEST_F(EngineTest, AckWithWrongTailerIsAMismatchAndBadChecksumToo) {
  Engine e = Make({{Kind::kWeight, 1}});
  Bytes report = e.Tick(t0_, wall_)[0];
  Bytes wrong = AckFor(report);
  wrong[4] ^= 0x01;
  FillChecksum(wrong);
  e.OnBytes(wrong, t0_ + 1ms, wall_);
  Bytes bad = AckFor(report);
  bad.back() ^= 0xFF;
  e.OnBytes(bad, t0_ + 2ms, wall_);
  EXPECT_EQ(e.stats().mismatches, 2u);
  EXPECT_EQ(e.stats().replies, 0u);
}

TEST_F(EngineTest, RetransmitsUnderECodeWithSameTailerThenGivesUp) {
  opt_.timeout = 500ms;
  opt_.retries = 2;
  opt_.max_frames = 1;
  Engine e = Make({{Kind::kClock, 1}});
  Bytes first = e.Tick(t0_, wall_)[0];
  EXPECT_TRUE(e.Tick(t0_ + 499ms, wall_).empty());
  auto again = e.Tick(t0_ + 500ms, wall_);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0][3], 0xE8);
  EXPECT_EQ(again[0][4], first[4]);
  EXPECT_TRUE(ChecksumValid(again[0]));
  EXPECT_EQ(e.Tick(t0_ + 1000ms, wall_).size(), 1u);
  EXPECT_TRUE(e.Tick(t0_ + 1500ms, wall_).empty());
  EXPECT_EQ(e.stats().retransmissions, 2u);
  EXPECT_EQ(e.stats().lost, 1u);
  EXPECT_TRUE(e.Finished(t0_ + 1500ms));
  // The service answering after all is a late reply, not a mismatch.
  e.OnBytes(ClockReply(first[2], wall_), t0_ + 1600ms, wall_);
  EXPECT_EQ(e.stats().late_replies, 1u);
  EXPECT_EQ(e.stats().mismatches, 0u);
}

TEST_F(EngineTest, ClockReplyMustBeWithinASecond) {
  Engine e = Make({{Kind::kClock, 1}});
  Bytes req = e.Tick(t0_, wall_)[0];
  e.OnBytes(ClockReply(req[2], wall_ + 1), t0_ + 1ms, wall_);
  EXPECT_EQ(e.stats().replies, 1u);
  EXPECT_EQ(e.stats().mismatches, 0u);
  Bytes req2 = e.Tick(t0_ + 2ms, wall_)[0];
  e.OnBytes(ClockReply(req2[2], wall_ - 5), t0_ + 3ms, wall_);
  EXPECT_EQ(e.stats().mismatches, 1u);
}

TEST_F(EngineTest, ApiRepliesGoToTheTerminalsOwnAddress) {
  opt_.api = true;
  opt_.terminals = 2;
  Engine e = Make({{Kind::kWeight, 1}});
  auto out = e.Tick(t0_, wall_);
  ASSERT_EQ(out.size(), 2u);
  RadioAddress src0{}, src1{};
  Bytes r0 = Unwrap(out[0], &src0), r1 = Unwrap(out[1], &src1);
  EXPECT_EQ(src0, Engine::SourceOf(r0[2]));
  EXPECT_NE(src0, src1);

  e.OnBytes(Transmit(src0, AckFor(r0)), t0_ + 1ms, wall_);
  EXPECT_EQ(e.stats().replies, 1u);
  e.OnBytes(Transmit(src0, AckFor(r1)), t0_ + 2ms, wall_);  // r1's reply sent to r0's radio
  e.OnBytes(Transmit(kRadioBroadcast, AckFor(r1)), t0_ + 3ms, wall_);
  EXPECT_EQ(e.stats().mismatches, 2u);
  EXPECT_EQ(e.stats().replies, 1u);
}

TEST_F(EngineTest, CommandsAreAcknowledgedByTheAddressedTerminal) {
  opt_.api = true;
  opt_.terminals = 3;
  Engine e = Make({{Kind::kWeight, 1}});
  Bytes command = Sealed({0x7E, 0x05, 0x22, 0x0B, 0x00, 0x07, 0});  // low five bits: terminal 2
  auto out = e.OnBytes(Transmit(kRadioBroadcast, command), t0_, wall_);
  ASSERT_EQ(out.size(), 1u);
  RadioAddress src{};
  Bytes ack = Unwrap(out[0], &src);
  EXPECT_EQ(src, Engine::SourceOf(2));
  EXPECT_EQ(S(ack), hav::SpacedHex(Sealed({0x7E, 0x04, 0x02, 0xA4, 0x07, 0})));
  // The heartbeat is counted, never answered.
  EXPECT_TRUE(e.OnBytes(Transmit(kRadioBroadcast, H("7E 03 FF AA D5")), t0_, wall_).empty());
  EXPECT_EQ(e.stats().commands, 1u);
  EXPECT_EQ(e.stats().heartbeats, 1u);
  EXPECT_EQ(e.stats().mismatches, 0u);
}

TEST_F(EngineTest, RatePacesNewFramesAndCorruptionSpoilsChecksums) {
  opt_.rate = 10;
  opt_.terminals = 5;
  opt_.corrupt = 1.0;
  Engine e = Make({{Kind::kBroadcast, 1}});
  EXPECT_EQ(e.Tick(t0_, wall_).size(), 1u);
  EXPECT_TRUE(e.Tick(t0_ + 50ms, wall_).empty());
  auto out = e.Tick(t0_ + 100ms, wall_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(ChecksumValid(out[0]));
  EXPECT_EQ(out[0][3], 0xA1);
  EXPECT_EQ(e.stats().corrupted, 2u);
}

TEST(PercentileTest, NearestRank) {
  EXPECT_EQ(Percentile({}, 50), 0);
  EXPECT_EQ(Percentile({5, 1, 3, 2, 4}, 50), 3);
  EXPECT_EQ(Percentile({5, 1, 3, 2, 4}, 99), 5);
}

}  // namespace
}  // namespace havsim
