// The radio modem's API frames in escaped form (API mode 2), both ways: the
// encoder the frame builder and the simulator write with, the stream decoder
// the simulator reads with, and the field layout of the two frame types the
// link uses (transmit request out, receive packet in). Frame assembly keeps
// its own byte-by-byte state machine and takes the escape rule and the
// receive packet's positions from here. Pure.
//
// Frame: 7E, 16-bit length, frame data (frame type onwards), checksum (0xFF
// minus the 8-bit sum of the frame data); 7E 7D 11 13 after the start byte go
// as 7D, byte ^ 0x20.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "frame/codes.h"
#include "util/hex.h"

namespace hav {

inline constexpr uint8_t kApiEscape = 0x7D;
inline constexpr uint8_t kApiEscapeXor = 0x20;

// Frame types.
inline constexpr uint8_t kApiTransmitRequest = 0x10;
inline constexpr uint8_t kApiReceivePacket = 0x90;

// Positions in a whole unescaped frame as received (start byte at 0).
inline constexpr size_t kApiTypeIndex = 3;
inline constexpr size_t kRxSourceIndex = 4;  // receive packet: 64-bit source address
inline constexpr size_t kRxDataIndex = 15;   // receive packet: the carried data

// A radio module's 64-bit address, most significant byte first.
using RadioAddress = std::array<uint8_t, 8>;
inline constexpr RadioAddress kRadioBroadcast = {0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// True for the bytes that never appear unescaped after the start byte.
constexpr bool NeedsApiEscape(uint8_t b) { return b == 0x7E || b == 0x7D || b == 0x11 || b == 0x13; }
// The byte an escaped byte stands for.
constexpr uint8_t Unescaped(uint8_t b) { return static_cast<uint8_t>(b ^ kApiEscapeXor); }

uint8_t ApiChecksum(ByteSpan frame_data);

// The complete escaped frame around `frame_data`. Length and checksum are
// computed on the unescaped data; the length is the true 16-bit count, so
// callers keep frame data below 65,536 bytes.
Bytes EncodeApiFrame(ByteSpan frame_data);

// One unescaped frame as received.
struct ApiFrame {
  Bytes data;  // frame type onwards, without the checksum
  bool checksum_ok = false;
};

// Unescapes a byte stream and cuts it into frames. A raw 7E always starts a
// new frame (escaping keeps it out of frame contents).
class ApiFrameReader {
 public:
  std::vector<ApiFrame> Feed(ByteSpan bytes);
  // Bytes dropped outside frames or in frames cut short by a new start byte.
  uint64_t discarded() const { return discarded_; }

 private:
  enum class State { kHunt, kLength, kData };
  State state_ = State::kHunt;
  bool escape_ = false;
  Bytes head_;  // the two length bytes
  Bytes data_;
  size_t length_ = 0;
  uint64_t discarded_ = 0;
};

// Fields of a transmit request (frame type 0x10).
struct TransmitRequest {
  uint8_t frame_id = 1;
  RadioAddress dest = kRadioBroadcast;
  uint16_t dest16 = 0xFFFE;  // "unknown": the 64-bit address decides
  uint8_t radius = 0;
  uint8_t options = 0;
  ByteSpan payload{};
};

// Frame data (frame type onwards, unescaped, no checksum) of a transmit request.
Bytes TransmitRequestData(const TransmitRequest& request);
// Reads the frame data of a transmit request; empty for other types or short
// data. The payload is a view into `frame_data`.
std::optional<TransmitRequest> ParseTransmitRequest(ByteSpan frame_data);

// Frame data of a receive packet (0x90): source 64, source 16, options 01
// (acknowledged), data.
Bytes ReceivePacketData(const RadioAddress& source, uint16_t source16, ByteSpan data);

}  // namespace hav
