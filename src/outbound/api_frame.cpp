/*
 * Builds the radio modem's escaped API frames. TransmitRequestData lays out the unescaped frame
 * data of a transmit request. EncodeApiFrame wraps any frame data in start byte, length and
 * checksum, and passes every byte after the start byte through PutEscaped.
 */
#include "outbound/api_frame.h"

namespace hav {
namespace {

// An escaped byte becomes 7D followed by the byte XOR 0x20; for example, 0x7E is written as 7D 5E.
void PutEscaped(Bytes& out, uint8_t b) {
  if (NeedsApiEscape(b)) {
    out.push_back(kApiEscape);
    out.push_back(static_cast<uint8_t>(b ^ kApiEscapeXor));
  } else {
    out.push_back(b);
  }
}

}  // namespace

bool NeedsApiEscape(uint8_t b) { return b == 0x7E || b == 0x7D || b == 0x11 || b == 0x13; }

// For example, frame data 10 01 sums to 0x11, so the checksum is 0xEE; data plus checksum always
// sums to 0xFF modulo 256.
uint8_t ApiChecksum(ByteSpan frame_data) {
  uint8_t sum = 0;
  for (uint8_t b : frame_data) sum = static_cast<uint8_t>(sum + b);
  return static_cast<uint8_t>(0xFF - sum);
}

Bytes EncodeApiFrame(ByteSpan frame_data) {
  Bytes out;
  // Worst case every byte after the start byte is escaped.
  out.reserve(1 + 2 * (frame_data.size() + 3));
  out.push_back(kApiStart);
  // The length bytes and the checksum can themselves need escaping, so they also go through
  // PutEscaped.
  PutEscaped(out, static_cast<uint8_t>(frame_data.size() >> 8));
  PutEscaped(out, static_cast<uint8_t>(frame_data.size()));
  for (uint8_t b : frame_data) PutEscaped(out, b);
  PutEscaped(out, ApiChecksum(frame_data));
  return out;
}

Bytes TransmitRequestData(const TransmitRequest& request) {
  Bytes data;
  // The 14 fixed bytes are the type, the id, the 8-byte address, the 2-byte 16-bit address, the
  // radius and the options.
  data.reserve(14 + request.payload.size());
  data.push_back(kApiTransmitRequest);
  data.push_back(request.frame_id);
  data.insert(data.end(), request.dest.begin(), request.dest.end());
  data.push_back(static_cast<uint8_t>(request.dest16 >> 8));
  data.push_back(static_cast<uint8_t>(request.dest16));
  data.push_back(request.radius);
  data.push_back(request.options);
  data.insert(data.end(), request.payload.begin(), request.payload.end());
  return data;
}

}  // namespace hav
