/*
 * Builds the report frames a simulated terminal sends and splits the service's plain byte stream
 * back into frames. Every report goes through Frame, which lays out start byte, length, address,
 * code, payload, tailer and a zero checksum byte that FillChecksum then fills. Reports carry times
 * packed by PackDateTime, UnpackDateTime reads them back, and PlainFrameReader keeps a partial
 * frame between Feed calls.
 */
#include "sim/device_frame.h"

namespace havsim {
namespace {

Bytes Frame(uint8_t addr, uint8_t code, const Bytes& payload, uint8_t tailer) {
  Bytes f;
  f.reserve(payload.size() + 6);
  f.push_back(kStartByte);
  // With no payload the length byte is 4 and the frame is six bytes: 7E 04 addr code tailer
  // checksum.
  f.push_back(static_cast<uint8_t>(payload.size() + 4));  // index of the tailer
  f.push_back(addr);
  f.push_back(code);
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(tailer);
  f.push_back(0);
  FillChecksum(f);
  return f;
}

// localtime_r fills the caller's struct instead of a shared static one.
std::tm Local(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

void PutTime(Bytes& out, std::time_t when) {
  auto packed = PackDateTime(Local(when));
  out.insert(out.end(), packed.begin(), packed.end());
}

}  // namespace

// Fields are packed high bits first as year 6, month 4, day 5, hour 5, minute 6 and second 6 bits;
// 2024-03-15 10:20:30 gives 60 DE A5 1E.
std::array<uint8_t, 4> PackDateTime(const std::tm& t) {
  const unsigned year = static_cast<unsigned>(t.tm_year + 1900) % 2000;
  const unsigned month = static_cast<unsigned>(t.tm_mon + 1), day = static_cast<unsigned>(t.tm_mday);
  const unsigned hour = static_cast<unsigned>(t.tm_hour), minute = static_cast<unsigned>(t.tm_min);
  const unsigned second = static_cast<unsigned>(t.tm_sec);
  return {static_cast<uint8_t>(year << 2 | month >> 2),
          static_cast<uint8_t>((month & 0x03) << 6 | (day & 0x1F) << 1 | (hour & 0x3F) >> 4),
          static_cast<uint8_t>((hour & 0x0F) << 4 | (minute & 0x3F) >> 2),
          static_cast<uint8_t>((minute & 0x03) << 6 | (second & 0x3F))};
}

std::time_t UnpackDateTime(ByteSpan b) {
  std::tm t{};
  t.tm_year = 100 + (b[0] >> 2);
  t.tm_mon = ((b[0] & 0x03) << 2 | b[1] >> 6) - 1;
  t.tm_mday = (b[1] & 0x3E) >> 1;
  t.tm_hour = (b[1] & 0x01) << 4 | b[2] >> 4;
  t.tm_min = (b[2] & 0x0F) << 2 | b[3] >> 6;
  t.tm_sec = b[3] & 0x3F;
  // -1 lets mktime work out whether daylight saving applies, so the fields convert back as the
  // local time they named.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// Each record takes seven payload bytes: four of time, the magnitude high byte first, and flags.
Bytes WeightReport(uint8_t addr, uint8_t tailer, const std::vector<WeightRecord>& records) {
  Bytes payload;
  for (const WeightRecord& r : records) {
    PutTime(payload, r.when);
    payload.push_back(static_cast<uint8_t>(r.magnitude >> 8));
    payload.push_back(static_cast<uint8_t>(r.magnitude));
    payload.push_back(r.flags);
  }
  return Frame(addr, code::kWeight, payload, tailer);
}

Bytes KeyReport(uint8_t addr, uint8_t tailer, const KeyPress& key) {
  Bytes payload;
  PutTime(payload, key.when);
  for (uint16_t v : {key.first, key.second}) {
    payload.push_back(static_cast<uint8_t>(v >> 8));
    payload.push_back(static_cast<uint8_t>(v));
  }
  payload.insert(payload.end(), {key.flags, key.b13, key.b14, key.b15});
  return Frame(addr, code::kKeyFirst, payload, tailer);
}

Bytes ClockRequest(uint8_t addr, uint8_t tailer) { return Frame(addr, code::kClockRequest, {}, tailer); }

Bytes BroadcastFrame(uint8_t addr, uint8_t tailer, uint8_t a, uint8_t b) {
  return Frame(addr, code::kBroadcast, {a, b}, tailer);
}

Bytes CommandAck(uint8_t addr, uint8_t tailer) { return Frame(addr, code::kCommandAck, {}, tailer); }

// The length byte L fixes the frame's total size as L + 2; bytes before a start byte are dropped,
// and a partial frame stays in frame_ for the next call.
std::vector<Bytes> PlainFrameReader::Feed(ByteSpan bytes) {
  std::vector<Bytes> out;
  for (uint8_t b : bytes) {
    if (frame_.empty()) {
      if (b == kStartByte) frame_.push_back(b);
      continue;
    }
    if (frame_.size() == 1) {
      if (b == kStartByte) continue;  // a second start byte restarts the frame
      if (b < 2) {                    // no room for address and code: not a frame
        frame_.clear();
        continue;
      }
      expected_ = static_cast<size_t>(b) + 2;
    }
    frame_.push_back(b);
    if (frame_.size() == expected_) {
      // A moved-from vector is left in an unspecified state, so it is cleared before reuse.
      out.push_back(std::move(frame_));
      frame_.clear();
    }
  }
  return out;
}

}  // namespace havsim
