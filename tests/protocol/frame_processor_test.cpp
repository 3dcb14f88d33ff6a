#include "protocol/frame_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "protocol/device_frame.h"
#include "protocol/protocol_fixture.h"
#include "util/time_format.h"

namespace hav::testing {
namespace {

const std::string kNow = "2024-03-15 10:20:30";

TEST_F(ProtocolTest, ChecksumMismatchIsIgnoredCompletely) {
  ShowLog(true);
  Bytes frame = MakeFrame(5, 0xF0, WeightRecordBytes(), 1);
  frame.back() ^= 0x01;
  EXPECT_EQ(Process(frame), "");
  EXPECT_EQ(LogText(), "");
  EXPECT_EQ(out.Captured(), "");
  EXPECT_EQ(db.store_weights_calls, 0);
  EXPECT_FALSE(store.is_open());
}

TEST_F(ProtocolTest, EchoAndLogEntryTextsOfAFrame) {
  ShowLog(true);
  const Bytes frame = MakeFrame(5, 0xF8, {0x01}, 0x02);
  const std::string hex = SpacedHex(frame);
  Process(frame);
  EXPECT_EQ(out.Captured(), kNow + " I:\t" + hex + " \n");
  EXPECT_EQ(LogText(), "I:\t" + hex + " \r\n" + store.path() + " Error: key not found\r\n");

  // Repeated: the duplicate line is printed whatever Showlog says.
  ShowLog(false);
  Process(frame);
  EXPECT_EQ(out.Captured(), kNow + " I:\t" + hex + " \n" + kNow + " duplicateValidate:\t重复数据 \n");
}

TEST_F(ProtocolTest, BroadcastFrameIsQueuedWithoutEntriesOrDuplicateRecord) {
  ShowLog(true);
  const Bytes frame = MakeFrame(5, 0xA1, {0x01, 0x02}, 0x03);
  EXPECT_EQ(Process(frame), "");
  ASSERT_EQ(broadcast.Size(), 1u);
  EXPECT_EQ(*broadcast.TryTake(), frame);
  EXPECT_EQ(LogText(), "");
  EXPECT_EQ(out.Captured(), "");
  EXPECT_FALSE(store.is_open());
}

TEST_F(ProtocolTest, FullBroadcastQueueDropsTheFrameWithAnErrorEntry) {
  for (size_t i = 0; i < broadcast.Capacity(); ++i) ASSERT_TRUE(broadcast.TryPut(Bytes{0x01}));
  EXPECT_EQ(Process(MakeFrame(5, 0xA1, {}, 0x03)), "");
  EXPECT_EQ(broadcast.Size(), broadcast.Capacity());
  EXPECT_EQ(LogText(), "BroadcastBuf通道已满\r\n");
  EXPECT_EQ(broadcast.Refused(), 1u);
}

TEST_F(ProtocolTest, OtherACodesOnlyEchoWithShowlog) {
  for (uint8_t c : {0xA0, 0xA2, 0xA3, 0xA5, 0xAF}) {
    const Bytes frame = MakeFrame(5, c, {}, 0x01);
    ShowLog(false);
    EXPECT_EQ(Process(frame), "");
    EXPECT_EQ(out.Captured(), "");
  }
  ShowLog(true);
  const Bytes frame = MakeFrame(5, 0xA7, {0x11}, 0x01);
  EXPECT_EQ(Process(frame), "");
  EXPECT_EQ(out.Captured(), kNow + " A0:\t" + SpacedHex(frame) + " \n");
  EXPECT_EQ(LogText(), "");
  EXPECT_FALSE(store.is_open());
}

TEST_F(ProtocolTest, CommandAcknowledgementMatchesLowFiveAddressBits) {
  struct Case {
    const char* name;
    std::string pending;
    bool deletes;
  } cases[] = {
      {"byte 2 0x25 for address 5", "7e05250b0000cc", true},
      {"upper case text", "7E05050B0000CC", true},
      {"empty", "", false},
      {"not hexadecimal", "7e05zz0b0000cc", false},
      {"shorter than 6 bytes", "7e05050b00", false},
      {"another address", "7e05060b0000cc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.deleted.clear();
    pending.Set(c.pending);
    EXPECT_EQ(Process(MakeFrame(5, 0xA4, {}, 0x01)), "");
    EXPECT_EQ(db.deleted, c.deletes ? std::vector<std::string>{c.pending} : std::vector<std::string>{});
    EXPECT_EQ(pending.Get(), c.deletes ? "" : c.pending);
  }
  EXPECT_FALSE(store.is_open());
}

TEST_F(ProtocolTest, FailedDeletionKeepsThePendingCommand) {
  ShowLog(true);
  db.delete_fail = "lost connection";
  pending.Set("7e05050b0000cc");
  const Bytes frame = MakeFrame(5, 0xA4, {}, 0x01);
  Process(frame);
  EXPECT_EQ(db.deleted.size(), 1u);
  EXPECT_EQ(pending.Get(), "7e05050b0000cc");
  EXPECT_EQ(out.Captured(), kNow + " I:\t" + SpacedHex(frame) + " \n");
  EXPECT_EQ(LogText(), "I:\t" + SpacedHex(frame) + " \r\n");
}

// A report that was not stored whole gets no reply and leaves no record, so
// the terminal's retransmission is new and stored exactly once.
TEST_F(ProtocolTest, WeightReportIsAcknowledgedOnlyWhenEveryRecordWasStored) {
  Bytes payload = WeightRecordBytes();
  for (int i = 0; i < 2; ++i) {
    Bytes more = WeightRecordBytes(0x60, 0xDE, 0xA5, 0x1E, 0x00, static_cast<uint8_t>(i), 0x00);
    payload.insert(payload.end(), more.begin(), more.end());
  }
  const Bytes frame = MakeFrame(5, 0xE0, payload, 0x44);
  db.weights_fail = "ProcTimeWeight refused";
  EXPECT_EQ(Process(frame), "");
  EXPECT_EQ(Record(5), std::nullopt);
  EXPECT_NE(LogText().find("\nProcTimeWeight refused \r\n"), std::string::npos);

  db.weights_fail.clear();
  EXPECT_EQ(Process(frame), EncodeHex(AckReply(5, 0x44)));
  ASSERT_EQ(db.stored_reports.size(), 1u);
  EXPECT_EQ(db.stored_reports[0].readings.size(), 3u);
  EXPECT_EQ(Record(5), (Bytes{0x44, 0xF0}));
  // The reply got lost; the terminal sends the E0 frame again.
  EXPECT_EQ(Process(frame), EncodeHex(AckReply(5, 0x44)));
  EXPECT_EQ(db.stored_reports.size(), 1u);
}

TEST_F(ProtocolTest, EmptyWeightReportIsAcknowledgedWithoutDatabase) {
  ShowTiming(true);
  EXPECT_EQ(Process(MakeFrame(0x1D, 0xF0, {}, 0x0F)), "7e041d100f00");
  EXPECT_EQ(db.store_weights_calls, 0);
  EXPECT_EQ(err.Captured(), "processKey0================= 0\n");
}

TEST_F(ProtocolTest, KeyReportWithoutReplyTextIsNotAnswered) {
  ShowTiming(true);
  db.button_answer = {std::nullopt, {}};
  const Bytes frame = MakeFrame(5, 0xF1, KeyPayload(), 0x21);
  EXPECT_EQ(Process(frame), "");
  EXPECT_EQ(Record(5), std::nullopt);
  EXPECT_EQ(err.Captured(), "");
  EXPECT_EQ(LogText(), "I:\t" + SpacedHex(frame) + " \r\n" + store.path() + " Error: key not found\r\n");

  db.button_answer = Result<std::optional<std::string>>::Fail("ProcNewButton refused");
  EXPECT_EQ(Process(frame), "");
  EXPECT_EQ(Record(5), std::nullopt);
  EXPECT_EQ(db.key_reports.size(), 2u);
}

// The database's reply text is decoded once, as it comes in. A text that does
// not decode is still an answer: the frame's record is saved, so that its
// repetition is recognised, but no bytes go out.
TEST_F(ProtocolTest, ReplyTextIsDecodedOnceAndAnUndecodableOneAnswersWithNothing) {
  const Bytes reply = {0x7E, 0x05, 0x05, 0x11, 0x01, 0x00};
  const struct {
    const char* text;
    std::optional<Bytes> decoded;
  } cases[] = {
      {"", std::nullopt},       {"7e0505110100", reply},   {"7E0505110100", reply},
      {"7e050511010", Bytes{}}, {"7e05051101zz", Bytes{}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplyFromText(c.text), c.decoded) << c.text;

  db.button_answer = {std::string("7e05051101zz"), {}};
  EXPECT_EQ(Process(MakeFrame(5, 0xF1, KeyPayload(), 0x21)), "");
  EXPECT_NE(Record(5), std::nullopt);
}

TEST_F(ProtocolTest, KeyReportStoresItsSecondValueThenAsksForTheReply) {
  ShowTiming(true);
  db.weight_fail = "ProcTimeWeight refused";
  db.on_new_button = [this] { clock.Advance(std::chrono::microseconds(7900)); };
  EXPECT_EQ(Process(MakeFrame(5, 0xF2, KeyPayload(), 0x21)), "7e0505110100");
  ASSERT_EQ(db.single_weights.size(), 1u);
  EXPECT_EQ(db.single_weights[0].readings[0].weight, 1.0);
  EXPECT_EQ(db.key_reports.size(), 1u);
  EXPECT_NE(LogText().find("\nProcTimeWeight refused \r\n"), std::string::npos);
  EXPECT_EQ(err.Captured(), "processKey1================= 7\n");
}

TEST_F(ProtocolTest, EmptyReplyTextStillPrintsTheTimingLine) {
  ShowTiming(true);
  db.button_answer = {std::string(), {}};
  EXPECT_EQ(Process(MakeFrame(5, 0xF1, KeyPayload(), 0x21)), "");
  EXPECT_EQ(err.Captured(), "processKey1================= 0\n");
}

TEST_F(ProtocolTest, RepeatedClockRequestsGetConsecutiveTailers) {
  const Bytes frame = MakeFrame(5, 0xE8, {0x00}, 0x09);
  const std::string first = Process(frame), second = Process(frame);
  EXPECT_EQ(first, "7e08051860dea51e01" + fmt::format("{:02x}", ComplementSum(*DecodeHex("7e08051860dea51e01"))));
  EXPECT_EQ(second.substr(16, 2), "02");
  EXPECT_EQ(out.Captured(), kNow + " duplicateValidate:\t重复数据 \n");
}

// A board without a real-time clock boots at 1970: no clock reply then (the
// year would not fit its six bits and set the terminal's clock wrong), no
// tailer value spent, no duplicate record; reports are still stored and
// acknowledged. Once the clock is set, the next request is answered. Each
// episode is logged once at its start and once at its end.
TEST_F(ProtocolTest, ClockRequestsGoUnansweredWhileTheHostClockCannotBeSent) {
  const Bytes request = MakeFrame(5, 0xF8, {0x00}, 0x09);
  const Bytes weight = MakeFrame(6, 0xF0, WeightRecordBytes(), 0x03);
  for (const int year : {1970, 1999, 2064}) {
    SCOPED_TRACE(year);
    clock.SetWall(std::chrono::system_clock::from_time_t(0) + std::chrono::hours(24 * 366 * (year - 1970)));
    EXPECT_EQ(Process(request), "");
    EXPECT_EQ(Process(request), "");
    EXPECT_FALSE(Record(5));
  }
  EXPECT_NE(Process(weight), "");
  EXPECT_EQ(db.store_weights_calls, 1);

  clock.SetWall(FixedWallTime());
  const std::string answered = Process(request);
  EXPECT_EQ(answered.substr(0, 16), "7e08051860dea51e");
  EXPECT_EQ(answered.substr(16, 2), "01");  // the first tailer value: none was spent before
  const std::string log_text = LogText();
  const std::string unset =
      "clock: the host's clock reads 1970, outside 2000-2063; clock requests are not answered until it is set\r\n";
  const std::string set = "clock: the host's clock reads 2024 again; clock requests are answered\r\n";
  EXPECT_NE(log_text.find(unset), std::string::npos) << log_text;
  EXPECT_EQ(log_text.find("clock: ", log_text.find(unset) + 1), log_text.find(set)) << log_text;
  EXPECT_EQ(log_text.find("clock: ", log_text.find(set) + 1), std::string::npos) << log_text;
}

// Frames too short for what their handler reads get no reply, reach no
// handler and are never read past their end (the sanitizer builds check it).
TEST_F(ProtocolTest, FramesTooShortForTheirHandlerGetNoReply) {
  const std::vector<Bytes> frames = {
      {},
      {0x7E},
      {0x7E, 0x03, 0x05},
      WithChecksum({0x7E, 0x03, 0x05, 0xF0, 0x01, 0x00}),                        // weight L=3
      WithChecksum({0x7E, 0x02, 0x05, 0xE0, 0x00}),                              // weight L=2
      WithChecksum({0x7E, 0x0D, 0x05, 0xF1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0}),  // key report, 15 bytes
      WithChecksum({0x7E, 0x02, 0x05, 0xF8}),                                    // clock request, 4 bytes
      WithChecksum({0x7E, 0x00, 0x05, 0xF8, 0x01, 0x00}),                        // radio frame handed on whole
      WithChecksum({0x7E, 0x20, 0x05, 0xF0, 0x60, 0xDE, 0xA5, 0x1E, 0x00, 0x01, 0x00, 0x00}),  // L past the end
      WithChecksum({0x7E, 0x04, 0x05, 0xE0, 0x01, 0x02, 0x00}),                                // L+2 = 6, 7 bytes long
  };
  for (const Bytes& f : frames) {
    SCOPED_TRACE(SpacedHex(f));
    EXPECT_EQ(Process(f), "");
  }
  EXPECT_EQ(db.store_weights_calls, 0);
  EXPECT_TRUE(db.key_reports.empty());
  EXPECT_FALSE(Record(5));
}

// Dispatch runs frames of different addresses at once; each gets its own
// reply and no two clock replies share a tailer value.
TEST_F(ProtocolTest, ConcurrentFramesOfDifferentAddresses) {
  constexpr int kAddresses = 6, kRounds = 20;
  std::vector<std::vector<std::string>> replies(kAddresses);
  std::vector<std::thread> threads;
  for (int a = 0; a < kAddresses; ++a) {
    threads.emplace_back([&, a] {
      for (int i = 0; i < kRounds; ++i) {
        const uint8_t tailer = static_cast<uint8_t>(i);
        const auto addr = static_cast<uint8_t>(a);
        replies[a].push_back(Process(MakeFrame(addr, a % 2 ? 0xF8 : 0xF1, a % 2 ? Bytes{0} : KeyPayload(), tailer)));
        replies[a].push_back(Process(MakeFrame(addr, 0xF0, {}, tailer)));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::multiset<std::string> tailers;
  for (int a = 0; a < kAddresses; ++a) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string& first = replies[a][2 * i];
      if (a % 2) {
        ASSERT_EQ(first.substr(0, 8), fmt::format("7e08{:02x}18", a));
        tailers.insert(first.substr(16, 2));
      } else {
        EXPECT_EQ(first, "7e0505110100");
      }
      EXPECT_EQ(replies[a][2 * i + 1], EncodeHex(AckReply(static_cast<uint8_t>(a), static_cast<uint8_t>(i))));
    }
  }
  // 60 clock replies: the counter ran 1..15,0,... once through each value.
  for (int v = 0; v < 16; ++v) {
    const int want = 60 / 16 + (v >= 1 && v <= 60 % 16 ? 1 : 0);
    EXPECT_EQ(static_cast<int>(tailers.count(fmt::format("{:02x}", v))), want) << v;
  }
}

}  // namespace
}  // namespace hav::testing

namespace hav::testing {
namespace {

// The MQTT bridge calls ProcessBuf without frame dispatch's busy marks, so a
// terminal's frame over MQTT can meet the same frame over the radio. Only one
// of them may count as new: one key report stored, one reply.
TEST_F(ProtocolTest, TheSameFrameTwiceAtOnceCountsAsNewOnlyOnce) {
  const Bytes frame = MakeFrame(7, 0xF1, KeyPayload(), 0x42);
  std::atomic<int> calls{0};
  // The first report is slow in the database, long enough for the second
  // frame to be checked meanwhile if nothing holds it back.
  db.on_new_button = [&] {
    if (calls++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  std::string replies[2];
  std::thread radio([&] { replies[0] = Process(frame); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread mqtt([&] { replies[1] = Process(frame); });
  radio.join();
  mqtt.join();
  EXPECT_EQ(db.key_reports.size(), 1u);
  EXPECT_EQ(int{!replies[0].empty()} + int{!replies[1].empty()}, 1) << replies[0] << " / " << replies[1];
}

}  // namespace
}  // namespace hav::testing
