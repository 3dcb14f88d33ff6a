#include "termbits_helpers.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace hav::testing {

std::optional<TermSnapshot> ProbeTerminal(int fd) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return std::nullopt;
  return TermSnapshot{t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, t.c_ispeed, t.c_ospeed, t.c_cc[VTIME], t.c_cc[VMIN]};
}

const uint32_t TermBits::kCsize = CSIZE, TermBits::kCs5 = CS5, TermBits::kCs6 = CS6, TermBits::kCs7 = CS7,
               TermBits::kCs8 = CS8, TermBits::kCstopb = CSTOPB, TermBits::kParenb = PARENB,
               TermBits::kParodd = PARODD, TermBits::kCrtscts = CRTSCTS, TermBits::kCread = CREAD,
               TermBits::kClocal = CLOCAL, TermBits::kIcanon = ICANON, TermBits::kEcho = ECHO,
               TermBits::kIsig = ISIG, TermBits::kOpost = OPOST, TermBits::kIcrnl = ICRNL, TermBits::kIxon = IXON;

}  // namespace hav::testing
