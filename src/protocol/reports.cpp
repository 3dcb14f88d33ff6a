/*
 * Decodes report frames at fixed offsets, reading each time with getDateTime and each value with
 * ScaledValue from two magnitude bytes and a flags byte.
 */
#include "protocol/reports.h"

#include "protocol/device_frame.h"

namespace hav {

std::vector<WeightReading> WeightRecords(ByteSpan frame) {
  if (frame.size() < 2) return {};
  // The length byte less 4 wraps in eight bits: 25 gives 21 / 7 = 3 records, while 3 gives 255 / 7
  // = 36, which the clamp below cuts to what the frame holds.
  size_t n = static_cast<uint8_t>(frame[1] - 4) / 7;
  // Never past the end, whatever the length byte says.
  if (4 + 7 * n > frame.size()) n = frame.size() < 4 ? 0 : (frame.size() - 4) / 7;
  std::vector<WeightReading> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* r = &frame[4 + 7 * i];
    out.push_back({getDateTime(r), ScaledValue(r[4], r[5], r[6])});
  }
  return out;
}

KeyReport DecodeKeyReport(ByteSpan frame) {
  KeyReport k;
  k.address = frame[2];
  k.time = getDateTime(&frame[4]);
  k.code = frame[3];
  k.byte15 = frame[15];
  k.value1 = ScaledValue(frame[8], frame[9], frame[12]);
  k.value2 = ScaledValue(frame[10], frame[11], frame[12]);
  k.byte13 = frame[13];
  k.byte14 = frame[14];
  return k;
}

}  // namespace hav
