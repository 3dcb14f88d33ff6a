// Checks and derived values of a SerialOptions record (sections "comm" and
// "Controlcomm"). Used by the serial-port open and by the `check` command, so
// both report the same error texts in the same order.
#pragma once

#include <cstdint>

#include "setting/settings.h"
#include "util/status.h"

namespace hav {

// InterCharacterTimeout in tenths of a second, rounded to the nearest 100 ms
// with halves upward. May exceed 255; ValidateSerialOptions rejects that.
uint64_t TimeoutTenths(uint32_t inter_character_timeout_ms);

// Only the low 8 bits of MinimumReadSize take effect on the port.
inline uint8_t MinimumReadBytes(uint32_t minimum_read_size) { return static_cast<uint8_t>(minimum_read_size); }

// The option checks of the open, first failing check wins: time-out and
// minimum size (on the 8 bits the port gets), stop bits, parity, data bits,
// speed (0, or no BaudRate key, is refused). Touches no device.
Status ValidateSerialOptions(const SerialOptions& o);

}  // namespace hav
