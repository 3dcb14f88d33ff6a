// Reads a terminal's settings the way the kernel keeps them (termios2), for
// tests that check what the serial-port open applied. Kept in its own file for
// the same header clash the port's own configuration code avoids.
#pragma once

#include <cstdint>
#include <optional>

namespace hav::testing {

struct TermSnapshot {
  uint32_t iflag, oflag, cflag, lflag;
  uint32_t ispeed, ospeed;
  uint8_t vtime, vmin;
};

std::optional<TermSnapshot> ProbeTerminal(int fd);
// errno of a direct request for RS-485 mode (0 when granted).
int Rs485Errno(int fd);

// Flag values from the kernel's header, for comparisons in tests.
struct TermBits {
  static const uint32_t kCsize, kCs5, kCs6, kCs7, kCs8, kCstopb, kParenb, kParodd, kCrtscts, kCread, kClocal, kIcanon,
      kEcho, kIsig, kOpost, kIcrnl, kIxon;
};

}  // namespace hav::testing
