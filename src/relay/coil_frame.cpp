/*
 * Builds the relay's Modbus-RTU coil requests and decides, from a terminal's broadcast frame,
 * which coil to switch and how. DecideCoil checks both marker pairs and reads the number through
 * ReadNumberField; SetCoil packs the result into eight bytes that end in ModbusCrc16 of the first
 * six.
 */
#include "relay/coil_frame.h"

namespace hav {

uint16_t ModbusCrc16(ByteSpan bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    // Per bit: shift right, and XOR 0xA001 when the bit shifted out was 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

std::array<uint8_t, 8> SetCoil(uint8_t slave, uint8_t coil, bool on) {
  std::array<uint8_t, 8> f{slave, 0x05, 0x00, coil, static_cast<uint8_t>(on ? 0xFF : 0x00), 0x00, 0, 0};
  const uint16_t crc = ModbusCrc16(ByteSpan(f).first(6));
  f[6] = static_cast<uint8_t>(crc & 0xFF);
  f[7] = static_cast<uint8_t>(crc >> 8);
  return f;
}

int32_t ReadNumberField(ByteSpan frame) {
  const size_t last = kNumberFieldPos + kNumberFieldLen - 1;
  int32_t number = 0;
  int32_t scale = 1;
  // Bytes 16 to 21 holding two spaces and then 1234 give 4 + 30 + 200 + 1000 = 1234; byte 17, a
  // space, stops the loop.
  for (size_t i = 0; i < kNumberFieldLen; ++i, scale *= 10) {
    const uint8_t b = frame[last - i];
    if (b == ' ') break;
    number += (static_cast<int32_t>(b) - '0') * scale;
  }
  return number;
}

std::optional<CoilDecision> DecideCoil(ByteSpan frame, int32_t relay_dev) {
  if (frame.size() <= kTerminalAddrPos) return std::nullopt;
  CoilDecision d;
  d.coil = static_cast<uint8_t>(frame[kTerminalAddrPos] - 1);
  if (frame.size() < kMarkedFrameMin) return d;
  if (frame[kFirstMarkerPos] != 0xCB || frame[kFirstMarkerPos + 1] != 0xAE) return d;
  d.marked = true;
  d.number = ReadNumberField(frame);
  d.on = frame[kSecondMarkerPos] == 0xC9 && frame[kSecondMarkerPos + 1] == 0xD9 && d.number > relay_dev;
  return d;
}

}  // namespace hav
