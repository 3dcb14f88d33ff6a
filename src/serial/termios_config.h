// Line settings of an open terminal device through the Linux terminal
// interface: raw mode, arbitrary speed, character format, read time-out and
// RS-485 mode. Used only by the serial-port open (posix_serial_port.cpp); kept
// apart because the kernel's termios2 header clashes with <termios.h>.
#pragma once

#include <cstdint>

#include "setting/settings.h"
#include "util/status.h"

namespace hav {

// Raw 8-bit-clean mode with the receiver on and modem-control lines ignored,
// BaudRate as an arbitrary speed, DataBits/StopBits/ParityMode, RTS/CTS, and
// VTIME/VMIN from InterCharacterTimeout/MinimumReadSize. Expects options that
// passed ValidateSerialOptions. Errors carry the system's text.
Status ConfigureTerminal(int fd, const SerialOptions& o);

// The control-flag word ConfigureTerminal writes, from the port's current one:
// character size, stop bits, parity, RTS/CTS, receiver on, modem lines ignored,
// arbitrary speed. Separate so tests can check it where a pty ignores parts.
uint32_t ControlFlags(const SerialOptions& o, uint32_t current);

// Switches the port into RS-485 mode with the RTS options of `o`. Fails with
// the system's text where the driver has no RS-485 support.
Status EnableRs485(int fd, const SerialOptions& o);

}  // namespace hav
