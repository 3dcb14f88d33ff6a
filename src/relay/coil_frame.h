// Relay coil control as pure functions: the coil decision read from a
// terminal's broadcast frame and the Modbus-RTU Write Single Coil request that
// carries it. Used by the broadcast worker's relay step.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "util/hex.h"

namespace hav {

// CRC-16/MODBUS: initial 0xFFFF, reflected polynomial 0xA001, no final XOR.
uint16_t ModbusCrc16(ByteSpan bytes);

// Write Single Coil (function 5) for `coil` of `slave`: 0xFF00 on, 0x0000 off,
// CRC low byte first. Never fails.
std::array<uint8_t, 8> SetCoil(uint8_t slave, uint8_t coil, bool on);

// Positions in a broadcast frame (byte 0 is the start byte 0x7E).
inline constexpr size_t kTerminalAddrPos = 2;
inline constexpr size_t kFirstMarkerPos = 6;    // 0xCB 0xAE
inline constexpr size_t kSecondMarkerPos = 14;  // 0xC9 0xD9
inline constexpr size_t kNumberFieldPos = 16;   // six bytes, right-aligned digits
inline constexpr size_t kNumberFieldLen = 6;
// A frame holds the whole marker layout when it reaches past the number field.
inline constexpr size_t kMarkedFrameMin = kNumberFieldPos + kNumberFieldLen;

// What the relay step does with one frame.
struct CoilDecision {
  uint8_t coil = 0;  // (terminal address - 1) modulo 256
  bool on = false;
  bool marked = false;  // first marker present: the number was read
  int32_t number = 0;   // the number field (0 unless `marked`)
  bool operator==(const CoilDecision&) const = default;
};

// The number field: digits from byte 21 leftwards, up to the first space.
// Other bytes count with their distance from '0'. The frame must hold the field.
int32_t ReadNumberField(ByteSpan frame);

// The coil of the sending terminal goes on only for a frame with both markers
// and a number strictly greater than `relay_dev`; every other frame switches it
// off. A frame too short to carry the markers and the number field counts as
// unmarked (coil off). Empty when the frame has no terminal address byte: no
// coil can be addressed, so nothing is switched.
std::optional<CoilDecision> DecideCoil(ByteSpan frame, int32_t relay_dev);

}  // namespace hav
