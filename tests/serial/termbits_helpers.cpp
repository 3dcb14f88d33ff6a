/*
 * Reads a terminal's settings into a TermSnapshot. It tries the termios2 request first, which
 * reports both speeds as numbers, and falls back to the classic request, where the speed comes
 * from the baud code. It also asks the driver for RS-485 mode and returns the resulting errno. The
 * TermBits constants are defined here from the kernel's flag macros.
 */
#include "termbits_helpers.h"

#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace hav::testing {

std::optional<TermSnapshot> ProbeTerminal(int fd) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) == 0) {
    return TermSnapshot{t.c_iflag,  t.c_oflag,  t.c_cflag,     t.c_lflag,
                        t.c_ispeed, t.c_ospeed, t.c_cc[VTIME], t.c_cc[VMIN]};
  }
  // Emulators without termios2: the classic call, speed from its code.
  termios c{};
  if (ioctl(fd, TCGETS, &c) != 0) return std::nullopt;
  uint32_t speed = 0;
  // Only three baud codes are mapped. Any other code leaves both speeds at 0, so a test sees 0
  // rather than a wrong rate.
  switch (c.c_cflag & CBAUD) {
    case B300: speed = 300; break;
    case B9600: speed = 9600; break;
    case B115200: speed = 115200; break;
    default: break;
  }
  return TermSnapshot{c.c_iflag, c.c_oflag, c.c_cflag, c.c_lflag, speed, speed, c.c_cc[VTIME], c.c_cc[VMIN]};
}

int Rs485Errno(int fd) {
  serial_rs485 rs{};
  rs.flags = SER_RS485_ENABLED;
  return ioctl(fd, TIOCSRS485, &rs) == 0 ? 0 : errno;
}

const uint32_t TermBits::kCsize = CSIZE, TermBits::kCs5 = CS5, TermBits::kCs6 = CS6, TermBits::kCs7 = CS7,
               TermBits::kCs8 = CS8, TermBits::kCstopb = CSTOPB, TermBits::kParenb = PARENB, TermBits::kParodd = PARODD,
               TermBits::kCrtscts = CRTSCTS, TermBits::kCread = CREAD, TermBits::kClocal = CLOCAL,
               TermBits::kIcanon = ICANON, TermBits::kEcho = ECHO, TermBits::kIsig = ISIG, TermBits::kOpost = OPOST,
               TermBits::kIcrnl = ICRNL, TermBits::kIxon = IXON;

}  // namespace hav::testing
