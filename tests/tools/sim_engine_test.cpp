// The simulator's terminals against a scripted service: replies accepted or
// flagged, retransmission under the E-code with the same tailer, commands
// acknowledged, pacing.
#include <gtest/gtest.h>

#include <chrono>

#include "sim/api_codec.h"
#include "sim/device_frame.h"
#include "sim/engine.h"
#include "sim/sim_options.h"
#include "sim/sim_run.h"
#include "support/hex_text.h"

namespace havsim {
namespace {

using hav::testing::HexBytes;

using namespace std::chrono_literals;
using Time = Engine::Time;

// Spaced hex text of the bytes, so that failed comparisons print readable frames.
std::string S(ByteSpan b) { return hav::SpacedHex(b); }

// Every caller ends its frame with a zero byte in the position that FillChecksum writes.
Bytes Sealed(Bytes f) {
  FillChecksum(f);
  return f;
}

// The service's acknowledgement reply to a report frame.
Bytes AckFor(const Bytes& report) { return Sealed({0x7E, 0x04, report[2], 0x10, report[report[1]], 0}); }

// The reply carries the packed local time of `when`, which the engine compares with the wall clock
// passed to OnBytes.
Bytes ClockReply(uint8_t addr, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  auto p = PackDateTime(local);
  return Sealed({0x7E, 0x08, addr, 0x18, p[0], p[1], p[2], p[3], 0x03, 0});
}

// What the service writes in API framing: one transmit request.
Bytes Transmit(const RadioAddress& dest, const Bytes& payload) {
  // Two header bytes, the eight-byte destination, four fixed bytes, then the device frame as
  // payload.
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
  // A receive packet holds one type byte, the eight-byte source at offsets 1 to 8 and three more
  // bytes, with the device frame from offset 12.
  EXPECT_EQ(frames[0].data[0], 0x90);
  if (source) std::copy(frames[0].data.begin() + 1, frames[0].data.begin() + 9, source->begin());
  return Bytes(frames[0].data.begin() + 12, frames[0].data.end());
}

class EngineTest : public ::testing::Test {
 protected:
  // The mix is set in opt_ just before construction, so any other options a test set beforehand
  // also reach the engine.
  Engine Make(std::vector<std::pair<Kind, int>> mix) {
    opt_.mix = std::move(mix);
    return Engine(opt_);
  }
  EngineOptions opt_;
  // A fixed start time; the engine's timers run only from the Time values passed to each call.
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

  // The ack comes 3 ms after the report, which gives the single 3.0 ms latency and the 3 ms
  // between first send and last reply.
  EXPECT_TRUE(e.OnBytes(AckFor(report), t0_ + 3ms, wall_).empty());
  EXPECT_EQ(e.stats().replies, 1u);
  EXPECT_EQ(e.stats().mismatches, 0u);
  ASSERT_EQ(e.stats().latencies_ms.size(), 1u);
  EXPECT_DOUBLE_EQ(e.stats().latencies_ms[0], 3.0);
  // The readings acknowledged, as the service stores one row per reading.
  EXPECT_EQ(e.stats().weight_records, (report[1] - 4u) / 7u);
  EXPECT_GE(e.stats().weight_records, 1u);
  EXPECT_EQ(e.stats().last_reply - e.stats().first_sent, 3ms);
  // With max_frames 1 nothing new is sent, and the answered frame leaves the engine finished.
  EXPECT_TRUE(e.Tick(t0_ + 4ms, wall_).empty());
  EXPECT_TRUE(e.Finished(t0_ + 4ms));
}

TEST_F(EngineTest, AckWithWrongTailerIsAMismatchAndBadChecksumToo) {
  Engine e = Make({{Kind::kWeight, 1}});
  Bytes report = e.Tick(t0_, wall_)[0];
  Bytes wrong = AckFor(report);
  // Changing the echoed tailer and resealing keeps the checksum valid, so only the tailer is
  // wrong; the second copy keeps the tailer but spoils the checksum.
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
  // The timeout is 500 ms: nothing at 499 ms, the first retransmission at exactly 500 ms, the
  // second at 1000 ms, and at 1500 ms both retries are spent and the frame counts as lost.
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
  // A clock one second ahead is still accepted; a reply five seconds behind, below, counts as a
  // mismatch.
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
  // Each terminal sends from the address that SourceOf gives for its own number, so the two
  // terminals use different addresses.
  EXPECT_EQ(src0, Engine::SourceOf(r0[2]));
  EXPECT_NE(src0, src1);

  e.OnBytes(Transmit(src0, AckFor(r0)), t0_ + 1ms, wall_);
  EXPECT_EQ(e.stats().replies, 1u);
  // A reply sent to the wrong terminal and one sent to the broadcast address are both mismatches;
  // only the first ack counts as a reply.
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
  // The acknowledgement comes from terminal 2 and echoes the command's last data byte, 0x07, in
  // the tailer's position.
  EXPECT_EQ(S(ack), hav::SpacedHex(Sealed({0x7E, 0x04, 0x02, 0xA4, 0x07, 0})));
  // The heartbeat is counted, never answered.
  EXPECT_TRUE(e.OnBytes(Transmit(kRadioBroadcast, HexBytes("7E 03 FF AA D5")), t0_, wall_).empty());
  EXPECT_EQ(e.stats().commands, 1u);
  EXPECT_EQ(e.stats().heartbeats, 1u);
  EXPECT_EQ(e.stats().mismatches, 0u);
}

TEST_F(EngineTest, RatePacesNewFramesAndCorruptionSpoilsChecksums) {
  // A rate of 10 spaces new frames 100 ms apart: one at t0, none at 50 ms, the next at 100 ms.
  // With corrupt set to 1.0 both frames are spoilt, so corrupted is 2.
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

TEST(AirTimeTest, BitsOverBaudRoundedUp) {
  struct Case {
    size_t bytes;
    uint32_t baud;
    int bits;
    long long ns;
  };
  // Air time is bytes × bits ÷ baud, rounded up to whole nanoseconds: 10 / 115200 s is 86805.6 ns
  // and gives 86806, while 1000 / 9600 s is 104166666.7 ns and gives 104166667. Zero bytes or zero
  // baud give 0.
  for (const Case& c : {Case{1, 115200, 10, 86806}, Case{1, 115200, 12, 104167}, Case{23, 115200, 10, 1996528},
                        Case{100, 9600, 10, 104166667}, Case{0, 115200, 10, 0}, Case{5, 0, 10, 0}}) {
    EXPECT_EQ(AirTime(c.bytes, c.baud, c.bits).count(), c.ns) << c.bytes << " bytes at " << c.baud;
  }
}

TEST_F(EngineTest, PacedLineHoldsEachFrameUntilThePreviousHasLeft) {
  opt_.terminals = 5;
  opt_.line_baud = 115200;
  opt_.timeout = 2ms;
  Engine e = Make({{Kind::kClock, 1}});
  // 60 bits at 115200 baud take 520833.3 ns, so air is 520834 ns.
  const auto air = AirTime(6, 115200, 10);   // a clock request, plain framing
  ASSERT_EQ(e.Tick(t0_, wall_).size(), 1u);  // five idle terminals, one line
  // NextWake reports when the line is free again, one air time after the first frame.
  EXPECT_EQ(e.NextWake(t0_), t0_ + air);
  EXPECT_TRUE(e.Tick(t0_ + air - 1ns, wall_).empty());
  EXPECT_EQ(e.Tick(t0_ + air, wall_).size(), 1u);
  // After a stall the line does not make up for lost time: one frame, then wait.
  const Time stall = t0_ + 1500us;
  // The tick after the stall sends only one frame, although about three air times have passed.
  EXPECT_EQ(e.Tick(stall, wall_).size(), 1u);
  EXPECT_TRUE(e.Tick(stall + 1ns, wall_).empty());
  // The first frame's retransmission is due at 2 ms but waits for the line.
  EXPECT_TRUE(e.Tick(t0_ + 2ms, wall_).empty());
  EXPECT_EQ(e.stats().retransmissions, 0u);
  // The line is free again at 1.5 ms plus air, about 2.02 ms, so the retransmission due at 2 ms
  // goes out then, and the next wake is one air time later.
  auto again = e.Tick(stall + air, wall_);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0][3], 0xE8);
  EXPECT_EQ(e.NextWake(stall + air), stall + 2 * air);
  EXPECT_EQ(e.stats().bytes_sent, 4u * 6);  // three frames and the retransmission
}

TEST(MixTest, KindsComeInTheirShares) {
  struct Case {
    std::string mix;
    double share[4];  // weight, key, clock, broadcast
  };
  for (const Case& c : {Case{"weight:6,key:2,clock:1,broadcast:1", {0.6, 0.2, 0.1, 0.1}},
                        Case{"clock,weight:0", {0, 0, 1, 0}}, Case{"key:1,weight:3", {0.75, 0.25, 0, 0}}}) {
    EngineOptions o;
    ASSERT_TRUE(ParseMix(c.mix, o.mix)) << c.mix;
    o.terminals = 30;
    o.timeout = 1ms;
    o.retries = 0;  // every frame lost after 1 ms, so each tick starts 30 new ones
    o.gap = 0ms;    // and a broadcasting terminal sends again at once
    Engine e(o);
    const Time t0(100s);
    // 400 ticks of 30 new frames each give about 12000 frames, above the 10000 that the 2%
    // tolerance needs.
    for (int i = 0; i < 400; ++i) e.Tick(t0 + i * 1ms, 0);
    const double n = static_cast<double>(e.stats().frames_sent);
    ASSERT_GT(n, 10000) << c.mix;
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(e.stats().per_kind[k] / n, c.share[k], 0.02) << c.mix << " kind " << k;
  }
  std::vector<std::pair<Kind, int>> mix;
  // A negative count and an unknown kind name are both rejected.
  EXPECT_FALSE(ParseMix("weight:-1", mix));
  EXPECT_FALSE(ParseMix("wait", mix));
}

TEST_F(EngineTest, LatencyIsKeptPerKindAndSummarised) {
  opt_.terminals = 2;
  Engine e = Make({{Kind::kWeight, 1}, {Kind::kClock, 1}});
  // Run until one of each kind has been answered; weights in 3 ms, clocks in 5 ms.
  Time now = t0_;
  // Runs at most 20 rounds, until two weight latencies and one clock latency are recorded; the
  // indexes follow the weight, key, clock, broadcast order.
  for (int i = 0; i < 20 && (e.stats().kind_latencies_ms[0].size() < 2 || e.stats().kind_latencies_ms[2].empty());
       ++i) {
    for (const Bytes& f : e.Tick(now, wall_)) {
      const bool weight = f[3] == 0xF0;
      e.OnBytes(weight ? AckFor(f) : ClockReply(f[2], wall_), now + (weight ? 3ms : 5ms), wall_);
    }
    now += 10ms;
  }
  const auto& s = e.stats();
  ASSERT_GE(s.kind_latencies_ms[0].size(), 2u);
  ASSERT_GE(s.kind_latencies_ms[2].size(), 1u);
  for (double ms : s.kind_latencies_ms[0]) EXPECT_DOUBLE_EQ(ms, 3.0);
  for (double ms : s.kind_latencies_ms[2]) EXPECT_DOUBLE_EQ(ms, 5.0);
  EXPECT_TRUE(s.kind_latencies_ms[1].empty());
  EXPECT_EQ(s.latencies_ms.size(), s.kind_latencies_ms[0].size() + s.kind_latencies_ms[2].size());
  // The percentiles are printed with three decimals, and a kind with no samples shows n 0 with
  // zero percentiles.
  const std::string json = SummaryJson(s, e.options(), 1.0);
  EXPECT_NE(json.find("\"kind_latency_ms\":{\"weight\":{\"n\":" + std::to_string(s.kind_latencies_ms[0].size()) +
                      ",\"p50\":3.000,\"p99\":3.000},\"key\":{\"n\":0,\"p50\":0.000,\"p99\":0.000},\"clock\":{\"n\":" +
                      std::to_string(s.kind_latencies_ms[2].size()) + ",\"p50\":5.000,\"p99\":5.000}}"),
            std::string::npos)
      << json;
}

TEST(PercentileTest, NearestRank) {
  EXPECT_EQ(Percentile({}, 50), 0);
  // Nearest rank on the sorted values 1 to 5: the 50th percentile takes rank ceil(0.5 × 5) = 3,
  // value 3, and the 99th takes rank ceil(4.95) = 5, value 5. An empty list gives 0.
  EXPECT_EQ(Percentile({5, 1, 3, 2, 4}, 50), 3);
  EXPECT_EQ(Percentile({5, 1, 3, 2, 4}, 99), 5);
}

}  // namespace
}  // namespace havsim
