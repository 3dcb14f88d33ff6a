// The terminal frame as bytes: a read-only view of its fields and the
// complement checksum that closes it (and every radio API frame). Pure; used
// by frame assembly, frame processing, the frame builder and the simulator.
//
// Layout: 7E, L, address, code, payload (bytes 4..L-1), tailer byte at index
// L, checksum at L+1 (complement of the 8-bit sum of all bytes before it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "frame/codes.h"
#include "util/hex.h"

namespace hav {

// Start byte, length, terminal address and command code.
inline constexpr size_t kMinDeviceFrame = 4;

// Complement of the 8-bit sum of `bytes` (the same as 0xFF minus the sum).
uint8_t ComplementSum(ByteSpan bytes);
// True when the last byte is the checksum of all bytes before it.
bool ChecksumValid(ByteSpan frame);
// Sets the last byte to the checksum of all bytes before it.
void FillChecksum(std::span<uint8_t> frame);

// Fields of a terminal frame. The view checks nothing on construction: the
// header fields need kMinDeviceFrame bytes (HasHeader), the tailer only an
// index inside the frame.
class FrameView {
 public:
  explicit FrameView(ByteSpan frame) : f_(frame) {}

  bool HasHeader() const { return f_.size() >= kMinDeviceFrame; }
  // Byte 1, L: the index of the tailer byte.
  uint8_t DeclaredLength() const { return f_[1]; }
  // True when the frame is exactly as long as L says (L + 2 bytes).
  bool LengthMatches() const { return f_.size() >= 2 && f_.size() == size_t{f_[1]} + 2; }
  uint8_t Address() const { return f_[2]; }
  uint8_t Code() const { return f_[3]; }
  uint8_t NormalisedCode() const { return code::Normalised(f_[3]); }
  // Index of the tailer byte, when the frame has byte 1 and it points inside.
  std::optional<size_t> TailerIndex() const;
  std::optional<uint8_t> Tailer() const;
  bool ChecksumOk() const { return ChecksumValid(f_); }

 private:
  ByteSpan f_;
};

}  // namespace hav
