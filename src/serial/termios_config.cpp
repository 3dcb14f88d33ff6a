// Only kernel headers for the terminal structures here: <asm/termbits.h>
// defines its own struct termios, so <termios.h> must not be included.
#include "serial/termios_config.h"

#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <utility>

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

// Works on both the kernel's termios2 and its classic termios.
template <class T>
void MakeRaw(T& t, const SerialOptions& o) {
  t.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cc[VTIME] = static_cast<cc_t>(std::min<uint64_t>(TimeoutTenths(o.InterCharacterTimeout), 255));
  t.c_cc[VMIN] = MinimumReadBytes(o.MinimumReadSize);
}

// Speed codes of the classic interface, for where termios2 is missing.
tcflag_t StandardSpeed(uint32_t baud) {
  static constexpr std::pair<uint32_t, tcflag_t> kSpeeds[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
      {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
      {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  for (auto [rate, code] : kSpeeds)
    if (rate == baud) return code;
  return 0;
}

// Without termios2 (old kernels, user-mode emulators) only the standard
// speeds can be set; any other speed keeps the error of the missing call.
Status ConfigureClassic(int fd, const SerialOptions& o, int termios2_error) {
  const tcflag_t speed = StandardSpeed(o.BaudRate);
  if (speed == 0) return Status::FromErrno(termios2_error);
  termios t{};
  if (ioctl(fd, TCGETS, &t) != 0) return Status::FromErrno(errno);
  MakeRaw(t, o);
  t.c_cflag = ControlFlags(o, t.c_cflag) & ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= speed;
  if (ioctl(fd, TCSETS, &t) != 0) return Status::FromErrno(errno);
  return Status();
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
  if (ioctl(fd, TCGETS2, &t) != 0) {
    if (errno == ENOSYS || errno == EINVAL) return ConfigureClassic(fd, o, errno);
    return Status::FromErrno(errno);
  }
  MakeRaw(t, o);
  t.c_cflag = ControlFlags(o, t.c_cflag);
  t.c_ispeed = o.BaudRate;
  t.c_ospeed = o.BaudRate;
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
