// The terminal frame (DeviceFrame) and the pure pieces every part of the
// device protocol shares: checksum, PackedDateTime, scaled values, the
// acknowledgement and clock reply frames. Used by frame processing, the
// report handlers and the tests; no I/O here.
//
// DeviceFrame: 7E, L, address, code, payload (bytes 4..L-1), tailer byte at
// index L, checksum at L+1 (complement of the 8-bit sum of all bytes before).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "util/hex.h"
#include "util/timestamp.h"

namespace hav {

inline constexpr uint8_t kFrameStart = 0x7E;

// Command codes (byte 3).
namespace code {
inline constexpr uint8_t kAck = 0x10;           // acknowledgement reply
inline constexpr uint8_t kClockReply = 0x18;    // clock reply
inline constexpr uint8_t kBroadcast = 0xA1;     // broadcast frame
inline constexpr uint8_t kCommandAck = 0xA4;    // command acknowledgement
inline constexpr uint8_t kWeight = 0xF0;        // weight report (0xE0 first send)
inline constexpr uint8_t kClockRequest = 0xF8;  // clock request (0xE8 first send)
}  // namespace code

// Complement of the 8-bit sum of `bytes`.
uint8_t FrameChecksum(ByteSpan bytes);
// True when the last byte is the checksum of all bytes before it.
bool ChecksumValid(ByteSpan frame);

// Smallest frame each handler reads from; 0 for codes read no further than
// byte 3. The weight report's rule is on L (at least 4), not the length.
inline constexpr size_t kKeyReportMinSize = 16;
inline constexpr size_t kClockRequestMinSize = 5;
// True when the frame holds every byte its handler reads: exactly L + 2
// bytes, and long enough for its code (weight L >= 4, key report 16 bytes,
// clock request 5 bytes).
bool FrameShapeFits(ByteSpan frame);

// Reply text of the acknowledgement: "7E04" aa "10" tt "00", the last byte a
// checksum placeholder.
std::string AckReply(uint8_t address, uint8_t tailer);

// PackedDateTime: 32 bits, most significant byte first, local time:
// year-2000 (6 bits), month (4), day (5), hour (5), minute (6), second (6).
struct PackedFields {
  int year, month, day, hour, minute, second;
};
PackedFields UnpackDateTime(const uint8_t b[4]);
// Packs broken-down local time; years outside 2000..2063 do not fit and wrap.
void PackDateTime(const struct tm& local, uint8_t out[4]);

// getDateTime: the local date and time of 4 PackedDateTime bytes, fields out
// of range carried into the next larger one (day 0 is the last day of the
// previous month, hour 24 the next day, ...).
Timestamp getDateTime(const uint8_t b[4]);

// Scaled value: magnitude (big-endian 16 bits) and flags (bit 7 sign, bits
// 6-5 decimal places), reduced to signed 16 bits, then divided by ten per
// decimal place.
double ScaledValue(uint8_t hi, uint8_t lo, uint8_t flags);

// The 10-byte clock reply frame, checksum included.
Bytes BuildClockReply(uint8_t address, const struct tm& local, uint8_t tailer);

}  // namespace hav
