// Terminal side of the device protocol for the terminal simulator (havsim):
// frame checksum, the PackedDateTime field, the report frames a terminal sends
// and a plain-framing reader for what comes back. Written apart from the
// service's own protocol code on purpose, so the simulator checks the service
// against an independent reading of the protocol.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include "util/hex.h"

namespace havsim {

using hav::Bytes;
using hav::ByteSpan;

inline constexpr uint8_t kStart = 0x7E;

// Command codes the simulator sends or expects.
namespace code {
inline constexpr uint8_t kAckReply = 0x10;
inline constexpr uint8_t kClockReply = 0x18;
inline constexpr uint8_t kBroadcast = 0xA1;
inline constexpr uint8_t kCommandAck = 0xA4;
inline constexpr uint8_t kHeartbeat = 0xAA;
inline constexpr uint8_t kWeight = 0xF0;
inline constexpr uint8_t kKey = 0xF1;
inline constexpr uint8_t kClock = 0xF8;
}  // namespace code

// Complement of the 8-bit sum of every byte before the last.
uint8_t FrameChecksum(ByteSpan frame);
bool ChecksumOk(ByteSpan frame);
// Sets the last byte to its checksum.
void Seal(Bytes& frame);

// PackedDateTime of a broken-down local time (year - 2000 in 6 bits, month,
// day, hour, minute, second), most significant byte first.
std::array<uint8_t, 4> PackDateTime(const std::tm& t);
// Local time that four PackedDateTime bytes name (out-of-range fields carry
// over as the calendar does).
std::time_t UnpackDateTime(ByteSpan four);

struct WeightRecord {
  std::time_t when = 0;
  uint16_t magnitude = 0;
  uint8_t flags = 0;  // bit 7 sign, bits 6-5 decimal places
};

// 7E L addr code ... tailer checksum, L being the tailer's index.
Bytes WeightReport(uint8_t addr, uint8_t tailer, const std::vector<WeightRecord>& records);
struct KeyPress {
  std::time_t when = 0;
  uint16_t first = 0, second = 0;
  uint8_t flags = 0;
  uint8_t b13 = 0, b14 = 0, b15 = 0;
};
Bytes KeyReport(uint8_t addr, uint8_t tailer, const KeyPress& key);
Bytes ClockRequest(uint8_t addr, uint8_t tailer);
Bytes BroadcastFrame(uint8_t addr, uint8_t tailer, uint8_t a, uint8_t b);
Bytes CommandAck(uint8_t addr, uint8_t tailer);

// Index of the tailer byte (byte 1), when the frame is long enough to hold it.
std::optional<uint8_t> TailerOf(ByteSpan frame);

// Cuts the plain byte stream into frames: 7E, length byte L, L more bytes.
// A 7E before the length byte restarts; inside a frame every byte is data.
class PlainFrameReader {
 public:
  std::vector<Bytes> Feed(ByteSpan bytes);

 private:
  Bytes frame_;
  size_t expected_ = 0;
};

}  // namespace havsim
