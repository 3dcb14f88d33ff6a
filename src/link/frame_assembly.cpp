#include "link/frame_assembly.h"

#include <algorithm>
#include <array>

namespace hav {
namespace {

// Up to the carried terminal frame's length byte.
constexpr size_t kMinReceivePacket = kRxDataIndex + 2;

void Start(FrameAssembly& s) {
  s.buffer.clear();
  s.buffer.push_back(kStartByte);
  s.count = 1;
  s.state = 1;
}

uint8_t Unescape(uint8_t byte, EscapeFlag& escape) {
  if (!escape.load(std::memory_order_relaxed)) return byte;
  escape.store(false, std::memory_order_relaxed);
  return Unescaped(byte);
}

// A completed radio frame: a receive packet hands on the terminal frame it
// carries, any other frame is handed on whole.
bool FinishRadioFrame(FrameAssembly& s, SourceAddress& last) {
  s.count = 0;
  s.state = 0;
  Bytes& f = s.buffer;
  if (f.size() <= kApiTypeIndex) {
    f.clear();
    return false;
  }
  if (f[kApiTypeIndex] != kApiReceivePacket || f.size() < kMinReceivePacket) return true;
  // One past the terminal frame (L + 2 bytes from kRxDataIndex), modulo 256.
  const uint8_t end = static_cast<uint8_t>(f[kRxDataIndex + 1] + kMinReceivePacket);
  if (f.size() <= end) return true;
  RadioAddress address;
  std::copy(f.begin() + kRxSourceIndex, f.begin() + kRxSourceIndex + address.size(), address.begin());
  last.Set(address);
  if (end <= kRxDataIndex) {  // the terminal length byte wrapped the end index
    f.clear();
    return false;
  }
  f.erase(f.begin() + end, f.end());
  f.erase(f.begin(), f.begin() + kRxDataIndex);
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
      } else if (byte == kApiEscape) {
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
      if (byte == kApiEscape) {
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
