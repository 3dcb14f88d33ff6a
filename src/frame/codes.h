// The framing byte and command codes of the terminal frame, shared by every
// part that reads or writes one: frame assembly, frame processing, the frame
// builder and the terminal simulator.
#pragma once

#include <cstdint>

namespace hav {

// First byte of a terminal frame and of a radio API frame.
inline constexpr uint8_t kStartByte = 0x7E;

// Command codes (byte 3). A terminal sends a report first with an E-code and
// repeats it with the F-code 0x10 above.
namespace code {
inline constexpr uint8_t kAck = 0x10;             // acknowledgement reply
inline constexpr uint8_t kClockReply = 0x18;      // clock reply
inline constexpr uint8_t kBroadcast = 0xA1;       // broadcast frame (relayed over UDP)
inline constexpr uint8_t kRadioBroadcast = 0xA2;  // sent to every radio module
inline constexpr uint8_t kCommandAck = 0xA4;      // command acknowledgement
inline constexpr uint8_t kHeartbeat = 0xAA;       // the service's heartbeat
inline constexpr uint8_t kWeight = 0xF0;          // weight report (0xE0 first send)
inline constexpr uint8_t kKeyFirst = 0xF1;        // key reports 0xF1..0xF5 (0xE1..0xE5)
inline constexpr uint8_t kKeyLast = 0xF5;
inline constexpr uint8_t kClockRequest = 0xF8;  // clock request (0xE8 first send)

// The F-code of an E-code; every other code as it is.
constexpr uint8_t Normalised(uint8_t c) { return (c >> 4) == 0xE ? static_cast<uint8_t>(c + 0x10) : c; }
constexpr bool IsKeyReport(uint8_t c) { return c >= kKeyFirst && c <= kKeyLast; }
}  // namespace code

}  // namespace hav
