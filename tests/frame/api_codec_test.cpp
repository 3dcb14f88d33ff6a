// The radio API codec, checked against the radio maker's published frames and
// our own examples, encode and decode.
#include "frame/api_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hex_text.h"

namespace hav {
namespace {

using testing::HexBytes;

// Spaced hex text, so that failures show readable byte strings.
std::string S(ByteSpan b) { return SpacedHex(b); }

Bytes Published(TransmitRequest req, const std::string& payload) {
  // The payload's characters are copied as bytes into the request before TransmitRequestData lays
  // it out and EncodeApiFrame wraps it.
  Bytes data(payload.begin(), payload.end());
  req.payload = data;
  return EncodeApiFrame(TransmitRequestData(req));
}

// Published transmit request to 0013A200400A0127 with "TxData0A": its address
// byte 13 and its checksum 13 are escaped in API mode 2.
TEST(ApiCodecTest, MakerEscapingAndTransmitRequestExamples) {
  // 11 is escaped to 7D 31 (XOR 20). The checksum is FF minus the unescaped data sum: FF − (23 +
  // 11) = CB.
  EXPECT_EQ(S(EncodeApiFrame(HexBytes("23 11"))), "7E 00 02 23 7D 31 CB");
  Bytes data = HexBytes("10 01 00 13 A2 00 40 0A 01 27 FF FE 00 00");
  for (char c : std::string("TxData0A")) data.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(S(EncodeApiFrame(data)),
            "7E 00 16 10 01 00 7D 33 A2 00 40 0A 01 27 FF FE 00 00 54 78 44 61 74 61 30 41 7D 33");
  RadioAddress dest{};
  const Bytes d = HexBytes("00 13 A2 00 40 0A 01 27");
  std::copy(d.begin(), d.end(), dest.begin());
  EXPECT_EQ(S(Published({.frame_id = 1, .dest = dest, .options = 0}, "TxData0A")),
            "7E 00 16 10 01 00 7D 33 A2 00 40 0A 01 27 FF FE 00 00 54 78 44 61 74 61 30 41 7D 33");
  // The broadcast address and radius 1 land in the frame with no bytes needing escapes.
  EXPECT_EQ(S(Published({.frame_id = 0, .dest = kRadioBroadcast, .radius = 1, .options = 0}, "Broadcast")),
            "7E 00 17 10 00 00 00 00 00 00 00 FF FF FF FE 01 00 42 72 6F 61 64 63 61 73 74 60");
}

TEST(ApiCodecTest, ReceivePacketIsEscaped) {
  RadioAddress src = {0x00, 0x13, 0xA2, 0x00, 0x40, 0x7E, 0x11, 0x05};
  // 13, 7E and 11 in the source address and payload are escaped, the payload's 7E as 7D 5E.
  EXPECT_EQ(S(EncodeApiFrame(ReceivePacketData(src, 0x1005, HexBytes("7E 04 05 F8 01 7F")))),
            "7E 00 12 90 00 7D 33 A2 00 40 7D 5E 7D 31 05 10 05 01 7D 5E 04 05 F8 01 7F D1");
}

TEST(ApiCodecTest, ReaderUnescapesTransmitRequests) {
  ApiFrameReader r;
  // Noise, then the service's transmit request split over two reads.
  Bytes wire = HexBytes("55 7E 00 14 10 01 01 02 03 04 05 06 07 08 FF FE 00 C0 7D 5E 04 05 10 01 67 0E");
  // The first 20 bytes hold only part of the frame, so nothing comes out yet; the reader keeps its
  // state for the second call.
  auto none = r.Feed(ByteSpan(wire).first(20));
  EXPECT_TRUE(none.empty());
  auto frames = r.Feed(ByteSpan(wire).subspan(20));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].checksum_ok);
  auto tr = ParseTransmitRequest(frames[0].data);
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->frame_id, 1);
  EXPECT_EQ(S(tr->dest), "01 02 03 04 05 06 07 08");
  EXPECT_EQ(tr->dest16, 0xFFFE);
  EXPECT_EQ(tr->options, 0xC0);
  EXPECT_EQ(S(tr->payload), "7E 04 05 10 01 67");
  // Only the 55 before the start byte is counted as discarded.
  EXPECT_EQ(r.discarded(), 1u);
}

TEST(ApiCodecTest, ReaderFlagsBadChecksumAndRestartsOnStartByte) {
  ApiFrameReader r;
  // A 7E inside the first, unfinished frame starts a new frame. The third frame carries checksum
  // 00 instead of CB.
  auto frames = r.Feed(HexBytes("7E 00 05 10 01 7E 00 02 23 7D 31 CB 7E 00 02 23 11 00"));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(S(frames[0].data), "23 11");
  EXPECT_TRUE(frames[0].checksum_ok);
  EXPECT_FALSE(frames[1].checksum_ok);
  // The frame 23 11 is not a transmit request, so parsing gives nothing.
  EXPECT_FALSE(ParseTransmitRequest(frames[0].data));
}

// What the encoder writes, the reader gives back, whatever needs escaping.
TEST(ApiCodecTest, EncodedFramesDecodeToTheirData) {
  const Bytes all_escaped = {0x7E, 0x7D, 0x11, 0x13};
  // 300 bytes need a length above 255. Every 11 in them is escaped, doubling the encoded size of
  // the data.
  Bytes long_data(300, 0x11);
  for (const Bytes& data : {HexBytes("23 11"), all_escaped, long_data}) {
    ApiFrameReader r;
    auto frames = r.Feed(EncodeApiFrame(data));
    ASSERT_EQ(frames.size(), 1u) << S(data);
    EXPECT_EQ(frames[0].data, data);
    EXPECT_TRUE(frames[0].checksum_ok);
  }
}

}  // namespace
}  // namespace hav
