// The running service on its radio link, in plain and in API framing: the
// bytes the terminals get back, the rows stored in the database and the
// service log's lines.
#include <chrono>
#include <ctime>
#include <thread>

#include "e2e/service_fixture.h"

namespace hav::e2e {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// The service frees a terminal's address just after queuing its reply, so a
// terminal that answered within microseconds could find it still busy and its
// frame dropped. Real terminals never answer that fast; neither do the tests.
void TerminalTurnaround() { std::this_thread::sleep_for(Ms(100)); }

std::string LogFrame(const char* tag, const Bytes& frame) {
  return std::string(tag) + "\t" + SpacedHex(frame) + " \r\n";
}

class RadioLinkTest : public ServiceTest, public ::testing::WithParamInterface<Framing> {
 protected:
  void Start(int send_route_ms = 0) { StartService(GetParam(), send_route_ms); }
};

TEST_P(RadioLinkTest, WeightReportIsStoredAndAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Bytes report = havsim::WeightReport(
      5, 0x21, {{LocalTime(2024, 3, 15, 10, 20, 30), 1234, 0xA0}, {LocalTime(2024, 3, 15, 10, 21, 0), 12345, 0x60}});
  modem_->Send(report);

  const Bytes ack = {0x7E, 0x04, 0x05, 0x10, 0x21, 0x47};
  auto got = modem_->ReadFrame(Ms(5000));
  ASSERT_TRUE(got) << "no acknowledgement";
  // In API framing: a transmit request to the sender, 0x13 and 0x7E escaped.
  EXPECT_EQ(SpacedHex(got->raw), GetParam() == Framing::kPlain
                                     ? "7E 04 05 10 21 47"
                                     : "7E 00 14 10 01 00 7D 33 A2 00 41 B2 C3 D4 FF FE 00 C0 7D 5E 04 05 10 21 47 F3");
  EXPECT_EQ(db_->Rows("SELECT addr, t, w FROM weight_log ORDER BY id"),
            (Rows{{"5", "2024-03-15 10:20:30", "-123.4"}, {"5", "2024-03-15 10:21:00", "12.345"}}));
  const std::string log = Log();
  EXPECT_TRUE(HasLogLine(log, LogFrame("I:", report))) << log;
  EXPECT_TRUE(HasLogLine(log, LogFrame("O:", ack))) << log;
}

TEST_P(RadioLinkTest, KeyReportIsStoredAndAnsweredWithTheDatabaseReply) {
  // Two frames in one reply, checksum placeholders in either case: each goes
  // out on its own with its checksum filled in.
  db_->Exec("INSERT INTO button_reply VALUES (7, '7E04071003007e04070b05FF')");
  ASSERT_NO_FATAL_FAILURE(Start());
  havsim::KeyPress key{LocalTime(2024, 3, 15, 10, 20, 30), 1234, 5, 0xA0, 0x0D, 0x0E, 0x0F};
  const Bytes report = havsim::KeyReport(7, 0x42, key);
  modem_->Send(report);

  ExpectSent({0x7E, 0x04, 0x07, 0x10, 0x03, 0x63});
  ExpectSent({0x7E, 0x04, 0x07, 0x0B, 0x05, 0x66});
  EXPECT_EQ(db_->Rows("SELECT x, addr, t, code, b15, v1, v2, b13, b14 FROM button_log"),
            (Rows{{"0", "7", "2024-03-15 10:20:30", "241", "15", "-123.4", "-0.5", "13", "14"}}));
  // The second value is recorded as a weight reading as well.
  EXPECT_EQ(db_->Rows("SELECT addr, t, w FROM weight_log"), (Rows{{"7", "2024-03-15 10:20:30", "-0.5"}}));
}

TEST_P(RadioLinkTest, ClockRequestIsAnsweredWithLocalTimeAndTheSendCounter) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (uint8_t counter = 1; counter <= 2; ++counter) {
    const std::time_t before = std::time(nullptr);
    // The same request twice: a repeated clock request is answered too.
    modem_->Send(havsim::ClockRequest(9, 0x31));
    auto got = modem_->ReadFrame(Ms(5000));
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(got) << "no clock reply " << int{counter};
    const Bytes& f = got->frame;
    ASSERT_EQ(f.size(), 10u) << SpacedHex(got->raw);
    EXPECT_EQ(SpacedHex(ByteSpan(f).first(4)), "7E 08 09 18");
    EXPECT_EQ(f[8], counter);
    EXPECT_TRUE(hav::ChecksumValid(f)) << SpacedHex(f);
    const std::time_t sent = havsim::UnpackDateTime(ByteSpan(f).subspan(4, 4));
    EXPECT_GE(sent, before - 2);
    EXPECT_LE(sent, after + 2);
    EXPECT_EQ(SpacedHex(got->raw), SpacedHex(modem_->OnWire(f))) << "wrapped to the requesting terminal";
    TerminalTurnaround();
  }
  if (GetParam() == Framing::kApi) {
    EXPECT_TRUE(HasLogLine(Log(), "sent to:\t00 13 A2 00 41 B2 C3 D4 \r\n")) << Log();
  }
}

TEST_P(RadioLinkTest, RetransmittedWeightReportIsAcknowledgedAgainButStoredOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Bytes report = havsim::WeightReport(6, 0x33, {{LocalTime(2024, 3, 15, 10, 20, 30), 500, 0x00}});
  const Bytes ack = {0x7E, 0x04, 0x06, 0x10, 0x33, 0x34};
  modem_->Send(report);
  ExpectSent(ack);
  TerminalTurnaround();

  // The terminal missed the reply: same tailer byte, code E0.
  report[3] = 0xE0;
  hav::FillChecksum(report);
  modem_->Send(report);
  ExpectSent(ack);
  EXPECT_EQ(db_->Rows("SELECT addr, w FROM weight_log"), (Rows{{"6", "500"}}));
  EXPECT_NE(dir_.Read("console.out").find(" duplicateValidate:\t重复数据 \n"), std::string::npos);
}

TEST_P(RadioLinkTest, FrameWithBadChecksumIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Bytes bad = havsim::WeightReport(8, 0x11, {{LocalTime(2024, 3, 15, 10, 20, 30), 100, 0x00}});
  bad.back() ^= 0xFF;
  modem_->Send(bad);
  // A good frame behind it shows the line was read past the bad one.
  const Bytes clock = havsim::ClockRequest(9, 0x12);
  modem_->Send(clock);

  auto got = modem_->ReadFrame(Ms(5000));
  ASSERT_TRUE(got);
  ASSERT_GE(got->frame.size(), 4u);
  EXPECT_EQ(SpacedHex(ByteSpan(got->frame).first(4)), "7E 08 09 18");
  EXPECT_EQ(SpacedHex(modem_->Drain(Ms(300))), "");
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM weight_log"), "0");
  const std::string log = Log();
  EXPECT_TRUE(HasLogLine(log, LogFrame("I:", clock))) << log;
  EXPECT_EQ(log.find(SpacedHex(bad)), std::string::npos) << log;
}

TEST_P(RadioLinkTest, PendingCommandIsRepeatedUntilAcknowledged) {
  db_->Exec("INSERT INTO commop (Cont) VALUES ('7e05030b0000cc')");
  ASSERT_NO_FATAL_FAILURE(Start());
  // Polled about once a second while the line is idle, to the broadcast
  // address, the send counter in the low bits of the tailer byte.
  const Bytes first = {0x7E, 0x05, 0x03, 0x0B, 0x00, 0x01, 0x6D};
  ExpectSent(first, hav::kRadioBroadcast);
  ExpectSent({0x7E, 0x05, 0x03, 0x0B, 0x00, 0x02, 0x6C}, hav::kRadioBroadcast);
  EXPECT_EQ(db_->Scalar("SELECT SendTimes FROM commop"), "2");

  const Bytes ack = havsim::CommandAck(3, 0x02);
  modem_->Send(ack);
  EXPECT_TRUE(WaitFor([&] { return db_->Scalar("SELECT COUNT(*) FROM commop") == "0"; }, Ms(5000)));
  // Past the next poll: nothing further goes out.
  EXPECT_EQ(SpacedHex(modem_->Drain(Ms(1500))), "");
  const std::string log = Log();
  EXPECT_TRUE(HasLogLine(log, LogFrame("O:", first))) << log;
  EXPECT_TRUE(HasLogLine(log, LogFrame("I:", ack))) << log;
}

TEST_P(RadioLinkTest, HeartbeatGoesOutWhileIdleAndIsNotLogged) {
  ASSERT_NO_FATAL_FAILURE(Start(300));
  const Bytes beat = {0x7E, 0x03, 0xFF, 0xAA, 0xD5};
  for (int i = 0; i < 2; ++i) ExpectSent(beat, hav::kRadioBroadcast, Ms(3000));
  EXPECT_EQ(Log().find(SpacedHex(beat)), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(Framings, RadioLinkTest, ::testing::Values(Framing::kPlain, Framing::kApi),
                         [](const auto& info) { return info.param == Framing::kApi ? "Api" : "Plain"; });

}  // namespace
}  // namespace hav::e2e
