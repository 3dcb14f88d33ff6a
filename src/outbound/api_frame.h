// The radio modem's API frames in escaped form (API mode 2), as the outgoing
// frame builder writes them: start byte, 16-bit length, frame data, checksum,
// with 0x7E, 0x7D, 0x11 and 0x13 escaped after the start byte. Pure; used by
// the frame builder and its tests.
#pragma once

#include <array>
#include <cstdint>

#include "util/hex.h"

namespace hav {

inline constexpr uint8_t kApiStart = 0x7E;
inline constexpr uint8_t kApiEscape = 0x7D;
inline constexpr uint8_t kApiEscapeXor = 0x20;
inline constexpr uint8_t kApiTransmitRequest = 0x10;

using RadioAddress = std::array<uint8_t, 8>;
inline constexpr RadioAddress kRadioBroadcast = {0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// True for the bytes that never appear unescaped after the start byte.
bool NeedsApiEscape(uint8_t b);

// 0xFF minus the 8-bit sum of the frame data.
uint8_t ApiChecksum(ByteSpan frame_data);

// The complete escaped frame around `frame_data` (frame type onwards). Length
// and checksum are computed on the unescaped data; the length is the true
// 16-bit count, so callers keep frame data below 65,536 bytes.
Bytes EncodeApiFrame(ByteSpan frame_data);

// Fields of a Transmit Request (frame type 0x10).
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

}  // namespace hav
