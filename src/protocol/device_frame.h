// The pure pieces of the device protocol that frame processing and the report
// handlers share: which frames each handler can read, PackedDateTime, scaled
// values, the acknowledgement and clock reply frames. The frame layout itself
// (fields, checksum, codes) is in frame/; no I/O here.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "frame/device_frame.h"
#include "util/hex.h"
#include "util/timestamp.h"

namespace hav {

// Smallest frame each handler reads from; 0 for codes read no further than
// byte 3. The weight report's rule is on L (at least 4), not the length.
inline constexpr size_t kKeyReportMinSize = 16;
inline constexpr size_t kClockRequestMinSize = 5;
// True when the frame holds every byte its handler reads: exactly L + 2
// bytes, and long enough for its code (weight L >= 4, key report 16 bytes,
// clock request 5 bytes).
bool FrameShapeFits(ByteSpan frame);

// The acknowledgement: 7E 04 aa 10 tt 00, the last byte a checksum
// placeholder that the frame builder fills.
Bytes AckReply(uint8_t address, uint8_t tailer);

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
