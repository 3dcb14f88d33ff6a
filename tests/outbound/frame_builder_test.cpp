/*
 * Tests how outgoing frames are built. XbeeMake wraps a device payload into an escaped radio
 * transmit frame. getOutbytes turns request text into the bytes to write: the plain frame with its
 * checksum recomputed, or, with use_api set, that frame wrapped for a destination. A parameterised
 * table pins XbeeMake's exact wire bytes. The GetOutbytesTest fixture then drives getOutbytes
 * through the OutboundTest log file, console echo and fake clock. Its tests check what is returned
 * and what reaches the log and the console, switching UseApi and ShowLog before each build.
 */
#include "outbound/frame_builder.h"

#include <gtest/gtest.h>

#include <functional>

#include "frame/api_codec.h"
#include "outbound_fixture.h"
#include "support/send_request_text.h"
#include "util/time_format.h"

namespace hav {
namespace {

using testing::AddressOf;
using testing::OutboundTest;
using testing::TextBytes;

// Parses spaced hex text into bytes; used for payloads and for expected frames.
Bytes H(const char* hex) { return testing::HexBytes(hex); }

// The EXPECT records the status message of a failed XbeeMake, so a failing row reports why before
// value() is reached.
Bytes MustMake(const char* payload, const char* dest, bool broadcast) {
  auto r = XbeeMake(H(payload), AddressOf(dest), broadcast);
  EXPECT_TRUE(r.ok()) << r.status.message();
  return r.value();
}

// A table row: name becomes the test-name suffix, build makes the frame only inside the test body,
// and expected is spaced hex.
struct WireRow {
  const char* name;
  std::function<Bytes()> build;
  const char* expected;
};

// Our own framing examples: every row must come out byte for byte. (The radio
// maker's published frames are checked against the codec itself.)
const WireRow kWireRows[] = {
    {"UnicastWithEscapedStartByte", [] { return MustMake("7E 04 05 10 01 67", "0102030405060708", false); },
     "7E 00 14 10 01 01 02 03 04 05 06 07 08 FF FE 00 C0 7D 5E 04 05 10 01 67 0E"},
    {"EmptyDestinationIsBroadcast", [] { return MustMake("7E 04 05 10 01 67", "", false); },
     "7E 00 14 10 01 00 00 00 00 00 00 FF FF FF FE 00 C0 7D 5E 04 05 10 01 67 34"},
    {"BroadcastFlagBeatsValidDestination", [] { return MustMake("7E 04 05 10 01 67", "0102030405060708", true); },
     "7E 00 14 10 01 00 00 00 00 00 00 FF FF FF FE 00 C0 7D 5E 04 05 10 01 67 34"},
    {"NonHexDestinationIsBroadcast", [] { return MustMake("7E 04 05 10 01 67", "01020304050607zz", false); },
     "7E 00 14 10 01 00 00 00 00 00 00 FF FF FF FE 00 C0 7D 5E 04 05 10 01 67 34"},
    {"ShortDestinationIsBroadcast", [] { return MustMake("7E 04 05 10 01 67", "01020304", false); },
     "7E 00 14 10 01 00 00 00 00 00 00 FF FF FF FE 00 C0 7D 5E 04 05 10 01 67 34"},
    {"LongDestinationIsBroadcast", [] { return MustMake("7E 04 05 10 01 67", "010203040506070809", false); },
     "7E 00 14 10 01 00 00 00 00 00 00 FF FF FF FE 00 C0 7D 5E 04 05 10 01 67 34"},
    {"UpperCaseDestination", [] { return MustMake("7E 04 05 10 01 67", "0013A200400A0127", false); },
     "7E 00 14 10 01 00 7D 33 A2 00 40 0A 01 27 FF FE 00 C0 7D 5E 04 05 10 01 67 0B"},
    {"EscapedLengthByte", [] { return MustMake("01 02 03", "", false); },
     "7E 00 7D 31 10 01 00 00 00 00 00 00 FF FF FF FE 00 C0 01 02 03 2D"},
    {"EscapedDeviceAndApiChecksums", [] { return MustMake("7E 04 05 10 55 13", "0102030405060798", false); },
     "7E 00 14 10 01 01 02 03 04 05 06 07 98 FF FE 00 C0 7D 5E 04 05 10 55 7D 33 7D 5E"},
    {"EveryEscapedByteInAddress", [] { return MustMake("7E 04 05 10 EB 7D", "7E7D111300000000", false); },
     "7E 00 14 10 01 7D 5E 7D 5D 7D 31 7D 33 00 00 00 00 FF FE 00 C0 7D 5E 04 05 10 EB 7D 5D 7D 33"},
};

// The rows show several things. An empty, non-hex, four-byte or nine-byte destination gives the
// same frame as the broadcast flag. Bytes 7E, 7D, 11 and 13 are escaped as 7D followed by the byte
// XOR 0x20 wherever they fall, including the length, the address and the checksums.
class WireTest : public ::testing::TestWithParam<WireRow> {};

// Comparing SpacedHex strings rather than raw bytes makes a mismatch print as readable hex.
TEST_P(WireTest, MatchesExpectedBytes) { EXPECT_EQ(SpacedHex(GetParam().build()), SpacedHex(H(GetParam().expected))); }

// Each row's name becomes its test name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Frames, WireTest, ::testing::ValuesIn(kWireRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A payload of exactly kMaxApiPayload bytes is accepted, and the frame's two length bytes come out
// as 00 FF. One more byte makes XbeeMake fail.
TEST(XbeeMakeTest, RefusesPayloadTheLengthFieldCannotCarry) {
  Bytes fits(kMaxApiPayload, 0x01), too_long(kMaxApiPayload + 1, 0x01);
  auto ok = XbeeMake(fits, std::nullopt, false);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value()[1], 0x00);
  EXPECT_EQ(ok.value()[2], 0xFF);
  EXPECT_FALSE(XbeeMake(too_long, std::nullopt, false).ok());
}

class GetOutbytesTest : public OutboundTest {
 protected:
  // The destination defaults to empty text. last_source_ is passed along because it supplies the
  // address shown in "sent to" records.
  Result<Bytes> Build(const std::string& text, const std::string& dest = "") {
    return getOutbytes(ctx_, builder_, last_source_, TextBytes(text), AddressOf(dest));
  }
};

TEST_F(GetOutbytesTest, PlainFramingFillsChecksumAndIgnoresDestination) {
  // The four texts differ only in letter case and in their last byte. The incoming checksum is
  // ignored and recomputed as 67 every time, and without API framing the destination changes
  // nothing.
  for (const char* text : {"7E0405100100", "7e0405100100", "7E04051001FF", "7E04051001AB"}) {
    auto r = Build(text, "0102030405060708");
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(SpacedHex(r.value()), "7E 04 05 10 01 67") << text;
  }
}

TEST_F(GetOutbytesTest, LogsOutgoingFrameAndEchoesWhenShowlog) {
  ShowLog(true);
  // Fixing the wall clock at the epoch makes the echo's first 19 characters equal ConsoleTime of
  // that instant. The rest is " O:\t", the spaced frame with a trailing space, and CRLF.
  clock_.SetWall(std::chrono::system_clock::from_time_t(0));
  ASSERT_TRUE(Build("7E0405100100").ok());
  EXPECT_NE(LogText().find("] O:\t7E 04 05 10 01 67 \r\n"), std::string::npos) << LogText();
  std::string echo = out_.Captured();
  EXPECT_EQ(echo.substr(19), " O:\t7E 04 05 10 01 67 \r\n");
  EXPECT_EQ(echo.substr(0, 19), ConsoleTime(std::chrono::system_clock::from_time_t(0)));
}

TEST_F(GetOutbytesTest, NoEchoWithoutShowlog) {
  ASSERT_TRUE(Build("7E0405100100").ok());
  EXPECT_EQ(out_.Captured(), "");
}

// Even with ShowLog on, this frame leaves nothing in the log or the echo. Its checksum is still
// filled in as D5, and with API framing it is wrapped like any other frame.
TEST_F(GetOutbytesTest, HeartbeatIsNeverLoggedButStillWrapped) {
  ShowLog(true);
  auto plain = Build("7E03FFAA00");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(SpacedHex(plain.value()), "7E 03 FF AA D5");
  UseApi(true);
  auto api = Build("7E03FFAA00");
  ASSERT_TRUE(api.ok());
  EXPECT_EQ(SpacedHex(api.value()), "7E 00 7D 33 10 01 00 00 00 00 00 00 FF FF FF FE 00 C0 7D 5E 03 FF AA D5 34");
  EXPECT_EQ(LogText().find("O:"), std::string::npos) << LogText();
  EXPECT_EQ(out_.Captured(), "");
}

TEST_F(GetOutbytesTest, ApiFramingWrapsToDestination) {
  UseApi(true);
  auto r = Build("7E0405100100", "0102030405060708");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(SpacedHex(r.value()), "7E 00 14 10 01 01 02 03 04 05 06 07 08 FF FE 00 C0 7D 5E 04 05 10 01 67 0E");
  // The log shows the plain frame, not the radio frame.
  EXPECT_NE(LogText().find("O:\t7E 04 05 10 01 67 \r\n"), std::string::npos);
}

// Although a valid destination is given, this code is sent to the broadcast address, giving the
// same header as the EmptyDestinationIsBroadcast row.
TEST_F(GetOutbytesTest, RadioBroadcastCodeGoesToBroadcastAddress) {
  UseApi(true);
  auto r = Build("7E04FFA20300", "0102030405060708");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(SpacedHex(r.value()), "7E 00 14 10 01 00 00 00 00 00 00 FF FF FF FE 00 C0 7D 5E 04 FF A2 03 D9 34");
}

// The "sent to" record shows last_source_, which is all zeros until it is Set, and never the
// request's destination.
TEST_F(GetOutbytesTest, SentToShowsLastSourceNotDestination) {
  UseApi(true);
  ASSERT_TRUE(Build("7E050118020000", "0102030405060708").ok());
  EXPECT_NE(LogText().find("sent to:\t00 00 00 00 00 00 00 00 \r\n"), std::string::npos) << LogText();
  last_source_.Set({0x00, 0x13, 0xA2, 0x00, 0x41, 0x52, 0x53, 0x54});
  ASSERT_TRUE(Build("7E050118020000", "0102030405060708").ok());
  EXPECT_NE(LogText().find("sent to:\t00 13 A2 00 41 52 53 54 \r\n"), std::string::npos) << LogText();
}

// Neither a plain-framed frame with the previous test's code, nor an API frame with another code,
// produces a "sent to" record.
TEST_F(GetOutbytesTest, SentToOnlyForItsCodeAndOnlyWithApi) {
  ASSERT_TRUE(Build("7E050118020000").ok());  // plain framing
  UseApi(true);
  ASSERT_TRUE(Build("7E0405100100").ok());  // another code
  EXPECT_EQ(LogText().find("sent to:"), std::string::npos);
}

// An odd number of digits, non-hex digits, empty text and a too-short frame all fail, and none of
// them writes to the log or the console.
TEST_F(GetOutbytesTest, InvalidOrShortTextsFailSilently) {
  UseApi(true);
  ShowLog(true);
  for (const char* text : {"7E040510010", "7E04051001zz", "", "7E0405"}) {
    EXPECT_FALSE(Build(text).ok()) << text;
  }
  EXPECT_EQ(LogText(), "");
  EXPECT_EQ(out_.Captured(), "");
}

// frame[1] is the length minus two, so the refused frame is logged after kApiTooLongText starting
// with 7E F0 00 10 00. No "O:" record is written, and the failed Result holds no bytes, so value()
// throws.
TEST_F(GetOutbytesTest, ApiRefusesTooLongFrameWithErrorRecord) {
  UseApi(true);
  Bytes frame(kMaxApiPayload + 1, 0x00);
  frame[0] = 0x7E;
  frame[1] = static_cast<uint8_t>(frame.size() - 2);
  frame[3] = 0x10;
  auto r = Build(EncodeHex(frame));
  EXPECT_FALSE(r.ok());
  EXPECT_THROW(r.value(), std::bad_optional_access);  // no bytes at all
  std::string log = LogText();
  EXPECT_NE(log.find(std::string(kApiTooLongText) + " 7E F0 00 10 00"), std::string::npos) << log;
  EXPECT_EQ(log.find("O:"), std::string::npos);

  // The same frame goes out unchanged in plain framing.
  UseApi(false);
  // Plain framing applies no such length limit, so the same text builds successfully.
  EXPECT_TRUE(Build(EncodeHex(frame)).ok());
}

}  // namespace
}  // namespace hav
