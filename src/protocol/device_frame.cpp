/*
 * Pure helpers for the device protocol. FrameShapeFits decides which frames reach a handler.
 * PackDateTime and UnpackDateTime convert between broken-down time and the 4-byte packed form, and
 * getDateTime turns packed bytes into a Timestamp through mktime. ScaledValue decodes signed
 * fixed-point values. BuildClockReply fills its own checksum, while AckReply leaves the
 * placeholder for the frame builder.
 */
#include "protocol/device_frame.h"

#include <chrono>

#include <fmt/format.h>

#include "util/local_time.h"

namespace hav {

bool FrameShapeFits(ByteSpan frame) {
  const FrameView view(frame);
  if (!view.HasHeader() || !view.LengthMatches()) return false;
  const uint8_t f = view.NormalisedCode();
  // The weight rule reads L rather than the byte count; LengthMatches has already tied the two
  // together.
  if (f == code::kWeight) return view.DeclaredLength() >= 4;
  if (code::IsKeyReport(f)) return frame.size() >= kKeyReportMinSize;
  if (f == code::kClockRequest) return frame.size() >= kClockRequestMinSize;
  return true;
}

Bytes AckReply(uint8_t address, uint8_t tailer) { return {kStartByte, 0x04, address, code::kAck, tailer, 0x00}; }

// Worked example: bytes 61 9E C7 AD give year 2000+24, month 1<<2|2=6, day 15, hour 12, minute
// 7<<2|2=30 and second 45, which is 2024-06-15 12:30:45.
PackedFields UnpackDateTime(const uint8_t b[4]) {
  return PackedFields{
      2000 + (b[0] >> 2),
      (b[0] & 0x03) << 2 | b[1] >> 6,
      (b[1] & 0x3E) >> 1,
      (b[1] & 0x01) << 4 | b[2] >> 4,
      (b[2] & 0x0F) << 2 | b[3] >> 6,
      b[3] & 0x3F,
  };
}

void PackDateTime(const struct tm& local, uint8_t out[4]) {
  const int year = local.tm_year + 1900, month = local.tm_mon + 1;
  const int day = local.tm_mday, hour = local.tm_hour, minute = local.tm_min, second = local.tm_sec;
  // The year is shifted left by two within one byte, so only its low 6 bits survive; for example,
  // 2064 packs as year 0.
  out[0] = static_cast<uint8_t>((year % 2000) << 2 | month >> 2);
  out[1] = static_cast<uint8_t>((month & 0x03) << 6 | (day & 0x1F) << 1 | (hour & 0x3F) >> 4);
  out[2] = static_cast<uint8_t>((hour & 0x0F) << 4 | (minute & 0x3F) >> 2);
  out[3] = static_cast<uint8_t>((minute & 0x03) << 6 | (second & 0x3F));
}

Timestamp getDateTime(const uint8_t b[4]) {
  const PackedFields f = UnpackDateTime(b);
  struct tm tm {};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  tm.tm_isdst = -1;
  // With tm_isdst -1, mktime decides daylight saving itself and also normalises out-of-range
  // fields; this is how day 0 or hour 24 carries over.
  const std::time_t t = std::mktime(&tm);
  // No field combination here comes to the instant -1 (1969), so -1 means
  // the date lies beyond what this host's time_t holds.
  if (t == static_cast<std::time_t>(-1)) {
    return LocalTimestamp(CivilTime{f.year, f.month, f.day, f.hour, f.minute, f.second, 0});
  }
  // mktime fills tm_gmtoff with the local UTC offset in seconds at that instant.
  return Timestamp{std::chrono::sys_seconds(std::chrono::seconds(t)), static_cast<int32_t>(tm.tm_gmtoff)};
}

double ScaledValue(uint8_t hi, uint8_t lo, uint8_t flags) {
  // For example, hi 01, lo 2C and flags A0 give 300, which the sign bit makes -300, and one
  // decimal place (A0>>5 & 3) makes -30.0.
  int32_t v = hi << 8 | lo;
  if (flags & 0x80) v = -v;
  double d = static_cast<int16_t>(static_cast<uint16_t>(v));
  for (int places = (flags >> 5) & 0x03; places > 0; --places) d /= 10.0;
  return d;
}

Bytes BuildClockReply(uint8_t address, const struct tm& local, uint8_t tailer) {
  // PackDateTime fills bytes 4-7, byte 8 carries the tailer's low four bits, and the last byte is
  // the checksum slot.
  Bytes f = {kStartByte, 0x08, address, code::kClockReply, 0, 0, 0, 0, static_cast<uint8_t>(tailer & 0x0F), 0};
  PackDateTime(local, &f[4]);
  FillChecksum(f);
  return f;
}

}  // namespace hav
