#include "link/frame_assembly.h"

#include <algorithm>
#include <array>

namespace hav {
namespace {

constexpr size_t kTypeIndex = 3;
constexpr size_t kAddressIndex = 4;
constexpr size_t kDataIndex = 15;         // the carried terminal frame starts here
constexpr size_t kMinReceivePacket = 17;  // up to the terminal frame's length byte

void Start(FrameAssembly& s) {
  s.buffer.clear();
  s.buffer.push_back(kStartByte);
  s.count = 1;
  s.state = 1;
}

uint8_t Unescape(uint8_t byte, EscapeFlag& escape) {
  if (!escape.load(std::memory_order_relaxed)) return byte;
  escape.store(false, std::memory_order_relaxed);
  return byte ^ kEscapeXor;
}

// A completed radio frame: a receive packet hands on the terminal frame it
// carries, any other frame is handed on whole.
bool FinishRadioFrame(FrameAssembly& s, SourceAddress& last) {
  s.count = 0;
  s.state = 0;
  Bytes& f = s.buffer;
  if (f.size() <= kTypeIndex) {
    f.clear();
    return false;
  }
  if (f[kTypeIndex] != kReceivePacket || f.size() < kMinReceivePacket) return true;
  const uint8_t end = static_cast<uint8_t>(f[16] + 17);
  if (f.size() <= end) return true;
  std::array<uint8_t, 8> address;
  std::copy(f.begin() + kAddressIndex, f.begin() + kAddressIndex + 8, address.begin());
  last.Set(address);
  if (end <= kDataIndex) {  // the terminal length byte wrapped the end index
    f.clear();
    return false;
  }
  f.erase(f.begin() + end, f.end());
  f.erase(f.begin(), f.begin() + kDataIndex);
  return true;
}

}  // namespace

EscapeFlag& ProcessEscapeFlag() {
  static EscapeFlag flag{false};
  return flag;
}

bool processChar(uint8_t byte, FrameAssembly& s) {
  switch (s.state) {
    case 0:
      if (byte == kStartByte) Start(s);
      return false;
    case 1:
      if (byte == kStartByte) {
        Start(s);
        return false;
      }
      s.buffer.push_back(byte);
      s.expected = static_cast<uint8_t>(byte + 2);
      s.count = 2;
      s.state = 2;
      return false;
    default:  // inside a frame every byte is data, 7E too
      s.buffer.push_back(byte);
      ++s.count;
      if (s.count != s.expected) return false;
      s.count = 0;
      s.state = 0;
      return true;
  }
}

bool processCharApi(uint8_t byte, FrameAssembly& s, EscapeFlag& escape, SourceAddress& last) {
  switch (s.state) {
    case 0:
      if (byte == kStartByte) Start(s);
      return false;
    case 1:
      if (byte == kStartByte) {
        Start(s);
      } else if (byte == 0x00) {  // length high byte; never escaped
        s.buffer.push_back(byte);
        s.count = 2;
        s.state = 2;
      } else {
        s.buffer.clear();
        s.count = 0;
        s.state = 0;
      }
      return false;
    case 2:
      if (byte == kStartByte) {
        Start(s);
      } else if (byte == kEscapeByte) {
        escape.store(true, std::memory_order_relaxed);
      } else {
        const uint8_t length = Unescape(byte, escape);
        s.buffer.push_back(length);
        s.expected = static_cast<uint8_t>(length + 4);
        s.count = 3;
        s.state = 3;
      }
      return false;
    default:  // a raw 7E here is data
      if (byte == kEscapeByte) {
        escape.store(true, std::memory_order_relaxed);
      } else {
        s.buffer.push_back(Unescape(byte, escape));
        ++s.count;
      }
      if (s.count != s.expected) return false;
      return FinishRadioFrame(s, last);
  }
}

}  // namespace hav
