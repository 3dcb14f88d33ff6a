// Only kernel headers for the terminal structures here: <asm/termbits.h>
// defines its own struct termios, so <termios.h> must not be included.
#include "serial/termios_config.h"

#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

#include "serial/serial_options.h"

namespace hav {
namespace {

tcflag_t CharacterSize(uint32_t data_bits) {
  switch (data_bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

void MakeRaw(termios2& t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                      IXANY | INPCK);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
}

}  // namespace

uint32_t ControlFlags(const SerialOptions& o, uint32_t current) {
  tcflag_t c = current;
  c &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  c |= CharacterSize(o.DataBits) | CREAD | CLOCAL;
  if (o.StopBits == 2) c |= CSTOPB;
  if (o.ParityMode == 1) c |= PARENB | PARODD;
  if (o.ParityMode == 2) c |= PARENB;
  if (o.RTSCTSFlowControl) c |= CRTSCTS;
  // BOTHER takes both speeds from c_ispeed/c_ospeed as plain numbers.
  c |= BOTHER | (BOTHER << IBSHIFT);
  return c;
}

Status ConfigureTerminal(int fd, const SerialOptions& o) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return Status::FromErrno(errno);
  MakeRaw(t);
  t.c_cflag = ControlFlags(o, t.c_cflag);
  t.c_ispeed = o.BaudRate;
  t.c_ospeed = o.BaudRate;
  t.c_cc[VTIME] = static_cast<cc_t>(std::min<uint64_t>(TimeoutTenths(o.InterCharacterTimeout), 255));
  t.c_cc[VMIN] = MinimumReadBytes(o.MinimumReadSize);
  if (ioctl(fd, TCSETS2, &t) != 0) return Status::FromErrno(errno);
  return Status();
}

Status EnableRs485(int fd, const SerialOptions& o) {
  serial_rs485 rs{};
  rs.flags = SER_RS485_ENABLED;
  if (o.Rs485RtsHighDuringSend) rs.flags |= SER_RS485_RTS_ON_SEND;
  if (o.Rs485RtsHighAfterSend) rs.flags |= SER_RS485_RTS_AFTER_SEND;
  // Rs485RxDuringTx is accepted but deliberately not applied.
  rs.delay_rts_before_send = static_cast<uint32_t>(std::max(o.Rs485DelayRtsBeforeSend, 0));
  rs.delay_rts_after_send = static_cast<uint32_t>(std::max(o.Rs485DelayRtsAfterSend, 0));
  if (ioctl(fd, TIOCSRS485, &rs) != 0) return Status::FromErrno(errno);
  return Status();
}

}  // namespace hav
