#include "sim/api_codec.h"

namespace havsim {
namespace {

bool NeedsEscape(uint8_t b) { return b == 0x7E || b == 0x7D || b == 0x11 || b == 0x13; }

void Put(Bytes& out, uint8_t b) {
  if (NeedsEscape(b)) {
    out.push_back(0x7D);
    out.push_back(b ^ 0x20);
  } else {
    out.push_back(b);
  }
}

uint8_t DataChecksum(ByteSpan data) {
  uint8_t sum = 0;
  for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
  return static_cast<uint8_t>(0xFF - sum);
}

}  // namespace

Bytes EncodeEscaped(ByteSpan frame_data) {
  Bytes out;
  out.reserve(2 * frame_data.size() + 7);
  out.push_back(0x7E);
  Put(out, static_cast<uint8_t>(frame_data.size() >> 8));
  Put(out, static_cast<uint8_t>(frame_data.size()));
  for (uint8_t b : frame_data) Put(out, b);
  Put(out, DataChecksum(frame_data));
  return out;
}

Bytes ReceivePacketData(const Address64& source, uint16_t source16, ByteSpan data) {
  Bytes out;
  out.reserve(12 + data.size());
  out.push_back(0x90);
  out.insert(out.end(), source.begin(), source.end());
  out.push_back(static_cast<uint8_t>(source16 >> 8));
  out.push_back(static_cast<uint8_t>(source16));
  out.push_back(0x01);  // receive options: acknowledged
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes TransmitStatusData(uint8_t frame_id) { return {0x8B, frame_id, 0xFF, 0xFE, 0x00, 0x00, 0x00}; }

std::optional<TransmitRequest> ParseTransmitRequest(ByteSpan d) {
  if (d.size() < 14 || d[0] != 0x10) return std::nullopt;
  TransmitRequest r;
  r.frame_id = d[1];
  std::copy(d.begin() + 2, d.begin() + 10, r.dest.begin());
  r.dest16 = static_cast<uint16_t>(d[10] << 8 | d[11]);
  r.radius = d[12];
  r.options = d[13];
  r.payload.assign(d.begin() + 14, d.end());
  return r;
}

std::vector<ApiFrame> ApiFrameReader::Feed(ByteSpan bytes) {
  std::vector<ApiFrame> out;
  for (uint8_t raw : bytes) {
    if (raw == 0x7E) {
      if (state_ != State::kHunt) discarded_ += head_.size() + data_.size() + 1;
      state_ = State::kLength;
      escape_ = false;
      head_.clear();
      data_.clear();
      continue;
    }
    if (state_ == State::kHunt) {
      ++discarded_;
      continue;
    }
    if (raw == 0x7D) {
      escape_ = true;
      continue;
    }
    const uint8_t b = escape_ ? static_cast<uint8_t>(raw ^ 0x20) : raw;
    escape_ = false;
    if (state_ == State::kLength) {
      head_.push_back(b);
      if (head_.size() == 2) {
        length_ = static_cast<size_t>(head_[0]) << 8 | head_[1];
        state_ = State::kData;
      }
      continue;
    }
    if (data_.size() < length_) {
      data_.push_back(b);
      continue;
    }
    const bool ok = DataChecksum(data_) == b;
    out.push_back({std::move(data_), ok});
    data_.clear();
    head_.clear();
    state_ = State::kHunt;
  }
  return out;
}

}  // namespace havsim
