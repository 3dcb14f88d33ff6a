/*
 * Builds and reads radio API frames in escaped form. Encoding escapes the two length bytes, the
 * data and the checksum. ApiFrameReader reverses this a byte at a time across Feed calls, keeping
 * its state, escape flag and partial frame between calls, so a frame may arrive split. The
 * transmit request and receive packet helpers only lay fields out as frame data for
 * EncodeApiFrame.
 */
#include "frame/api_codec.h"

#include <algorithm>

#include "frame/device_frame.h"

namespace hav {
namespace {

void PutEscaped(Bytes& out, uint8_t b) {
  if (NeedsApiEscape(b)) {
    out.push_back(kApiEscape);
    out.push_back(Unescaped(b));
  } else {
    out.push_back(b);
  }
}

}  // namespace

uint8_t ApiChecksum(ByteSpan frame_data) { return ComplementSum(frame_data); }

Bytes EncodeApiFrame(ByteSpan frame_data) {
  Bytes out;
  // Worst case every byte after the start byte is escaped.
  out.reserve(1 + 2 * (frame_data.size() + 3));
  out.push_back(kStartByte);
  PutEscaped(out, static_cast<uint8_t>(frame_data.size() >> 8));
  PutEscaped(out, static_cast<uint8_t>(frame_data.size()));
  for (uint8_t b : frame_data) PutEscaped(out, b);
  // The checksum is taken over the unescaped data. Example: data {10} gives ~0x10 = EF, so the
  // frame is 7E 00 01 10 EF.
  PutEscaped(out, ApiChecksum(frame_data));
  return out;
}

std::vector<ApiFrame> ApiFrameReader::Feed(ByteSpan bytes) {
  std::vector<ApiFrame> out;
  for (uint8_t raw : bytes) {
    if (raw == kStartByte) {
      // The cut-off frame's bytes, plus its own start byte, count as discarded.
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
    if (raw == kApiEscape) {
      escape_ = true;
      continue;
    }
    // An escape byte may end one Feed call and the byte it escapes may open the next, because
    // escape_ persists between calls.
    const uint8_t b = escape_ ? Unescaped(raw) : raw;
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
    // Reached on the byte after length_ data bytes. A frame with a wrong checksum is still
    // returned, flagged as such. Example: 7E 00 02 7D 5E 01 80 yields data {7E 01} with
    // checksum_ok true.
    const bool ok = ApiChecksum(data_) == b;
    out.push_back({std::move(data_), ok});
    data_.clear();
    head_.clear();
    state_ = State::kHunt;
  }
  return out;
}

Bytes TransmitRequestData(const TransmitRequest& request) {
  Bytes data;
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

std::optional<TransmitRequest> ParseTransmitRequest(ByteSpan d) {
  if (d.size() < 14 || d[0] != kApiTransmitRequest) return std::nullopt;
  TransmitRequest r;
  r.frame_id = d[1];
  std::copy(d.begin() + 2, d.begin() + 10, r.dest.begin());
  r.dest16 = static_cast<uint16_t>(d[10] << 8 | d[11]);
  r.radius = d[12];
  r.options = d[13];
  r.payload = d.subspan(14);
  return r;
}

Bytes ReceivePacketData(const RadioAddress& source, uint16_t source16, ByteSpan data) {
  Bytes out;
  out.reserve(12 + data.size());
  out.push_back(kApiReceivePacket);
  out.insert(out.end(), source.begin(), source.end());
  out.push_back(static_cast<uint8_t>(source16 >> 8));
  out.push_back(static_cast<uint8_t>(source16));
  out.push_back(0x01);  // receive options: acknowledged
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace hav
