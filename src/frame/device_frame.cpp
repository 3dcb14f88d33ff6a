/*
 * Computes and checks the complement checksum, and locates the tailer byte named by a frame's
 * length byte.
 */
#include "frame/device_frame.h"

namespace hav {

uint8_t ComplementSum(ByteSpan bytes) {
  uint8_t sum = 0;
  // The sum wraps modulo 256.
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return static_cast<uint8_t>(~sum);
}

bool ChecksumValid(ByteSpan frame) {
  if (frame.empty()) return false;
  return ComplementSum(frame.first(frame.size() - 1)) == frame.back();
}

void FillChecksum(std::span<uint8_t> frame) {
  if (frame.empty()) return;
  frame.back() = ComplementSum(frame.first(frame.size() - 1));
}

std::optional<size_t> FrameView::TailerIndex() const {
  // Byte 1 must index inside the frame: L=5 needs at least 6 bytes.
  if (f_.size() < 2 || f_[1] >= f_.size()) return std::nullopt;
  return f_[1];
}

std::optional<uint8_t> FrameView::Tailer() const {
  auto i = TailerIndex();
  if (!i) return std::nullopt;
  return f_[*i];
}

}  // namespace hav
