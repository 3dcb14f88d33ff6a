/*
 * Converts between bytes and hexadecimal text: EncodeHex and SpacedHex look up each half-byte in a
 * digit table, while DecodeHex reads digit pairs back through Nibble and rejects the whole text if
 * any character is bad.
 */
#include "util/hex.h"

namespace hav {
namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

// Returns the value 0 to 15 of one hex digit in either case, or -1, which DecodeHex treats as a
// rejection.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EncodeHex(ByteSpan bytes) {
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kLower[bytes[i] >> 4];
    out[2 * i + 1] = kLower[bytes[i] & 0x0F];
  }
  return out;
}

std::optional<Bytes> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = Nibble(text[2 * i]);
    int lo = Nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string SpacedHex(ByteSpan bytes) {
  std::string out;
  if (bytes.empty()) return out;
  // Three characters per byte, less the one space that never follows the last byte: 3 bytes give
  // "7E 04 05", which is 8 characters.
  out.reserve(bytes.size() * 3 - 1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kUpper[bytes[i] >> 4]);
    out.push_back(kUpper[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace hav
