// Terminal side of the device protocol for the terminal simulator (havsim):
// the PackedDateTime field, the report frames a terminal sends and a
// plain-framing reader for what comes back. The frame layout, checksum and
// codes are the service's own (frame/); what a terminal puts in a frame and
// how it reads the service's replies are written apart from the service's
// protocol code on purpose, so the simulator checks the service against an
// independent reading of the protocol.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include "frame/codes.h"
#include "frame/device_frame.h"
#include "util/hex.h"

namespace havsim {

using hav::Bytes;
using hav::ByteSpan;
using hav::ChecksumValid;
using hav::ComplementSum;
using hav::FillChecksum;
using hav::FrameView;
using hav::kStartByte;
namespace code = hav::code;

// PackedDateTime of a broken-down local time (year - 2000 in 6 bits, month,
// day, hour, minute, second), most significant byte first.
std::array<uint8_t, 4> PackDateTime(const std::tm& t);
// Local time that four PackedDateTime bytes name (out-of-range fields carry
// over as the calendar does).
std::time_t UnpackDateTime(ByteSpan four);

struct WeightRecord {
  std::time_t when = 0;
  uint16_t magnitude = 0;
  uint8_t flags = 0;  // bit 7 sign, bits 6-5 decimal places
};

// 7E L addr code ... tailer checksum, L being the tailer's index.
Bytes WeightReport(uint8_t addr, uint8_t tailer, const std::vector<WeightRecord>& records);
struct KeyPress {
  std::time_t when = 0;
  uint16_t first = 0, second = 0;
  uint8_t flags = 0;
  uint8_t b13 = 0, b14 = 0, b15 = 0;
};
Bytes KeyReport(uint8_t addr, uint8_t tailer, const KeyPress& key);
Bytes ClockRequest(uint8_t addr, uint8_t tailer);
Bytes BroadcastFrame(uint8_t addr, uint8_t tailer, uint8_t a, uint8_t b);
Bytes CommandAck(uint8_t addr, uint8_t tailer);

// Cuts the plain byte stream into frames: 7E, length byte L, L more bytes.
// A 7E before the length byte restarts; inside a frame every byte is data.
class PlainFrameReader {
 public:
  std::vector<Bytes> Feed(ByteSpan bytes);

 private:
  Bytes frame_;
  size_t expected_ = 0;
};

}  // namespace havsim
