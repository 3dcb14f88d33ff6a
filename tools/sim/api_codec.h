// The radio modem's side of API framing (API mode 2, escaped) for the
// terminal simulator: receive packets (0x90) it delivers for the terminals,
// transmit requests (0x10) it takes from the service, transmit status (0x8B).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/hex.h"

namespace havsim {

using hav::Bytes;
using hav::ByteSpan;
using Address64 = std::array<uint8_t, 8>;

inline constexpr Address64 kBroadcast64 = {0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Start byte, 16-bit length, frame data and checksum, with 7E 7D 11 13
// escaped (7D, byte ^ 0x20) everywhere after the start byte.
Bytes EncodeEscaped(ByteSpan frame_data);

// Frame data of a receive packet: 0x90, source 64, source 16, options, data.
Bytes ReceivePacketData(const Address64& source, uint16_t source16, ByteSpan data);
// Frame data of a transmit status: 0x8B, frame id, 16-bit address, retries,
// delivery status 0 (success), discovery status 0.
Bytes TransmitStatusData(uint8_t frame_id);

struct TransmitRequest {
  uint8_t frame_id = 0;
  Address64 dest{};
  uint16_t dest16 = 0;
  uint8_t radius = 0;
  uint8_t options = 0;
  Bytes payload;
};
// Reads the frame data of a 0x10 frame; empty for other types or short data.
std::optional<TransmitRequest> ParseTransmitRequest(ByteSpan frame_data);

// One unescaped API frame as received.
struct ApiFrame {
  Bytes data;  // frame type onwards, without the checksum
  bool checksum_ok = false;
};

// Unescapes the byte stream and cuts it into API frames. A raw 7E always
// starts a new frame (escaping keeps it out of frame contents).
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

}  // namespace havsim
