/*
 * Feeds byte streams one byte at a time into processChar (plain framing) and processCharApi (API
 * framing). Each byte that completes a frame is recorded with its index and the assembly buffer at
 * that moment. Table rows fix the expected frames, the final parser state, the escape flag and the
 * last source address. A fresh FrameAssembly per row keeps the rows independent. ProcessEscapeFlag
 * is checked separately, because it is one flag shared by the whole process.
 */
#include "link/frame_assembly.h"

#include <gtest/gtest.h>

#include "support/hex_text.h"

namespace hav {
namespace {

using testing::HexBytes;

// Joins byte strings in order into one buffer.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 7E, N, then N bytes 0x01, 0x02, ... (wrapping), 7E included.
Bytes PlainFrame(uint8_t n, size_t total) {
  Bytes f = {0x7E, n};
  // The byte at position 7 (i == 5) is a 7E, so these frames also check that a 7E inside the data
  // does not restart.
  for (size_t i = 0; f.size() < total; ++i) f.push_back(static_cast<uint8_t>(i == 5 ? 0x7E : i + 1));
  return f;
}

// Radio frame 7E 00 L, then L + 1 bytes 0x41..., unescaped.
Bytes ApiFrame(uint8_t length_low, size_t stored) {
  Bytes f = {0x7E, 0x00, length_low};
  while (f.size() < stored) f.push_back(static_cast<uint8_t>(0x41 + f.size() % 26));
  return f;
}

struct Emitted {
  // Recording the index proves a frame completes on exactly the right byte, not merely that it
  // appears.
  size_t at;  // index of the byte that completed the frame
  Bytes frame;
  bool operator==(const Emitted&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Emitted& e) { return os << "@" << e.at << " " << SpacedHex(e.frame); }

// --- plain framing ---

struct PlainCase {
  const char* name;
  Bytes input;
  std::vector<Emitted> frames;
};

std::vector<PlainCase> PlainCases() {
  const Bytes f5 = HexBytes("7E 03 01 A0 DD");
  // A plain frame is 7E, N, then N bytes, as in f5: N = 03 gives 5 bytes.
  return {
      {"five-byte frame completes at its fifth byte", f5, {{4, f5}}},
      {"bytes before the first start byte are ignored", Cat({HexBytes("00 11 DD 03"), f5}), {{8, f5}}},
      {"a second 7E after the start restarts", HexBytes("7E 7E 02 05 10"), {{4, HexBytes("7E 02 05 10")}}},
      {"7E inside a frame is data", HexBytes("7E 02 7E 11"), {{3, HexBytes("7E 02 7E 11")}}},
      {"a frame after a frame, junk between", Cat({f5, HexBytes("AA 55"), f5}), {{4, f5}, {11, f5}}},
      {"length 0 wraps to 258 bytes", PlainFrame(0x00, 258), {{257, PlainFrame(0x00, 258)}}},
      {"length 254 completes at 256 bytes", PlainFrame(0xFE, 256), {{255, PlainFrame(0xFE, 256)}}},
      {"length 255 completes at 257 bytes", PlainFrame(0xFF, 257), {{256, PlainFrame(0xFF, 257)}}},
      {"length 1 gives a 3-byte frame", HexBytes("7E 01 7E 7E 03"), {{2, HexBytes("7E 01 7E")}}},
      {"unfinished frame hands on nothing", HexBytes("7E 05 01 02"), {}},
  };
}

TEST(ProcessChar, EdgeCases) {
  for (const auto& c : PlainCases()) {
    FrameAssembly s;
    std::vector<Emitted> got;
    // The buffer is copied at the completing byte, before the next call can change it.
    for (size_t i = 0; i < c.input.size(); ++i)
      if (processChar(c.input[i], s)) got.push_back({i, s.buffer});
    EXPECT_EQ(got, c.frames) << c.name;
  }
}

TEST(ProcessChar, CompletionResetsCountAndState) {
  FrameAssembly s;
  for (uint8_t b : HexBytes("7E 03 01 A0 DD")) processChar(b, s);
  // After a completed frame, state and count are back at 0, ready for the next start byte.
  EXPECT_EQ(s.state, 0);
  EXPECT_EQ(s.count, 0);
}

// --- API framing ---

const Bytes kAddress = HexBytes("00 13 A2 00 40 B5 12 34");
// The terminal frame that a receive packet carries.
const Bytes kTerminal = HexBytes("7E 03 01 A0 DD");

// Receive packet carrying `data`, unescaped: 7E 00 L 90 addr64 FF FE 01 data CS.
Bytes ReceivePacket(const Bytes& data) {
  Bytes f = Cat({HexBytes("7E 00"),
                 {static_cast<uint8_t>(12 + data.size())},
                 HexBytes("90"),
                 kAddress,
                 HexBytes("FF FE 01"),
                 data});
  f.push_back(0x5A);  // checksum (not checked here)
  return f;
}

struct ApiCase {
  const char* name;
  Bytes input;
  std::vector<Emitted> frames;
  // Sixteen zero hex digits, as SourceAddress reads before any receive packet.
  std::string address = "0000000000000000";  // LastSourceAddress afterwards
  // The escape flag's value before the first byte, as when an earlier stream ended on 7D.
  bool escape_before = false;
  bool escape_after = false;
  // The parser state after the last byte; 3 is the state left by an unfinished frame.
  uint8_t state_after = 0;
};

std::vector<ApiCase> ApiCases() {
  const Bytes rx = ReceivePacket(kTerminal);  // radio length 17, 21 stored bytes
  const std::string addr = "0013a20040b51234";
  // The same packet as a modem sends it: 11 and 13 escaped.
  const Bytes rx_escaped = HexBytes("7E 00 7D 31 90 00 7D 33 A2 00 40 B5 12 34 FF FE 01 7E 03 01 A0 DD 5A");
  return {
      {"non-receive frame is handed on whole",
       HexBytes("7E 00 05 8B 01 FF FE 00 76"),
       {{8, HexBytes("7E 00 05 8B 01 FF FE 00 76")}}},
      {"receive packet hands on the terminal frame", rx, {{20, kTerminal}}, addr},
      {"escaped length and address count unescaped", rx_escaped, {{22, kTerminal}}, addr},
      {"length high byte not 00 drops the frame", Cat({HexBytes("7E 01 05 8B 01"), HexBytes("FF FE 00 76")}), {}},
      {"escape byte as length high byte drops the frame", HexBytes("7E 7D 20 05"), {}},
      {"7D 5E stores 7E, 7D 31 stores 11",
       HexBytes("7E 00 04 8B 7D 5E 7D 31 00 5A"),
       {{9, HexBytes("7E 00 04 8B 7E 11 00 5A")}}},
      {"raw 7E in state 3 is data", HexBytes("7E 00 03 8B 7E 01 5A"), {{6, HexBytes("7E 00 03 8B 7E 01 5A")}}},
      {"7E in state 2 restarts", HexBytes("7E 00 7E 00 02 8B 01 5A"), {{7, HexBytes("7E 00 02 8B 01 5A")}}},
      {"escape before a restart applies to the next stored byte",
       HexBytes("7E 00 7D 7E 00 24 8B 01 02 03 5A"),
       {{10, HexBytes("7E 00 04 8B 01 02 03 5A")}}},
      {"escape flag carried in from earlier applies",
       HexBytes("7E 00 22 8B 01 5A"),
       {{5, HexBytes("7E 00 02 8B 01 5A")}},
       "0000000000000000",
       true},
      {"length 0 completes at 4 bytes", HexBytes("7E 00 00 77"), {{3, HexBytes("7E 00 00 77")}}},
      {"length 255 completes at 259 bytes", ApiFrame(0xFF, 259), {{258, ApiFrame(0xFF, 259)}}},
      {"length 255 then escape completes with 3 bytes and hands on nothing",
       HexBytes("7E 00 FF 7D"),
       {},
       "0000000000000000",
       false,
       true},
      {"short frame of type 90 is handed on whole",
       HexBytes("7E 00 04 90 01 02 03 5A"),
       {{7, HexBytes("7E 00 04 90 01 02 03 5A")}}},
      {"receive packet exactly E long is handed on whole",
       ReceivePacket(HexBytes("7E 04 01 A0 DD")),
       {{20, ReceivePacket(HexBytes("7E 04 01 A0 DD"))}}},
      {"terminal length 240 wraps E below 15: nothing handed on", ReceivePacket(HexBytes("7E F0 01 A0 DD")), {}, addr},
      {"terminal length 254 makes E 15: nothing handed on", ReceivePacket(HexBytes("7E FE 01 A0 DD")), {}, addr},
      {"terminal length 255 makes E 16: the start byte alone",
       ReceivePacket(HexBytes("7E FF 01 A0 DD")),
       {{20, HexBytes("7E")}},
       addr},
      {"two packets in a row", Cat({rx, rx}), {{20, kTerminal}, {41, kTerminal}}, addr},
      {"unfinished frame", HexBytes("7E 00 05 8B 01"), {}, "0000000000000000", false, false, 3},
  };
}

TEST(ProcessCharApi, EdgeCases) {
  for (const auto& c : ApiCases()) {
    FrameAssembly s;
    EscapeFlag escape{c.escape_before};
    SourceAddress last;
    std::vector<Emitted> got;
    for (size_t i = 0; i < c.input.size(); ++i)
      if (processCharApi(c.input[i], s, escape, last)) got.push_back({i, s.buffer});
    EXPECT_EQ(got, c.frames) << c.name;
    EXPECT_EQ(EncodeHex(last.Get()), c.address) << c.name;
    EXPECT_EQ(escape.load(), c.escape_after) << c.name;
    // escape_after and state_after catch state leaking past the end of the input, not only wrong
    // frames.
    EXPECT_EQ(s.state, c.state_after) << c.name;
    // count must be 0 only when the row expects state 0; mid-frame rows leave it unchecked.
    if (c.state_after == 0) {
      EXPECT_EQ(s.count, 0) << c.name;
    }
  }
}

TEST(ProcessCharApi, DroppedFrameLeavesAnEmptyBuffer) {
  FrameAssembly s;
  EscapeFlag escape{false};
  SourceAddress last;
  // A length high byte of 01 drops the frame at once, clearing the buffer as well as the counters.
  for (uint8_t b : HexBytes("7E 01")) processCharApi(b, s, escape, last);
  EXPECT_EQ(s.state, 0);
  EXPECT_EQ(s.count, 0);
  EXPECT_TRUE(s.buffer.empty());
}

TEST(ProcessCharApi, NonReceiveFrameKeepsTheLastAddress) {
  FrameAssembly s;
  EscapeFlag escape{false};
  SourceAddress last;
  for (uint8_t b : Cat({ReceivePacket(kTerminal), HexBytes("7E 00 05 8B 01 FF FE 00 76")}))
    processCharApi(b, s, escape, last);
  // The address from the receive packet survives the following non-receive frame.
  EXPECT_EQ(EncodeHex(last.Get()), "0013a20040b51234");
}

TEST(ProcessEscapeFlag, IsOneFlagForTheProcess) {
  // The flag is shared by the process, so the test leaves it false for later tests.
  ProcessEscapeFlag() = true;
  EXPECT_TRUE(ProcessEscapeFlag().load());
  ProcessEscapeFlag() = false;
  EXPECT_FALSE(ProcessEscapeFlag().load());
}

}  // namespace
}  // namespace hav
