#include "serial/serial_options.h"

namespace hav {

uint64_t TimeoutTenths(uint32_t ms) { return (static_cast<uint64_t>(ms) + 50) / 100; }

Status ValidateSerialOptions(const SerialOptions& o) {
  const uint64_t tenths = TimeoutTenths(o.InterCharacterTimeout);
  if (tenths > 255) return Status::Error("invalid value for InterCharacterTimeout");
  // The port gets only the low 8 bits: 256 is a minimum of 0 there, and with no
  // time-out either every read would return at once and the reader would spin.
  if (tenths == 0 && MinimumReadBytes(o.MinimumReadSize) == 0) {
    return Status::Error("invalid values for InterCharacterTimeout and MinimumReadSize");
  }
  if (o.StopBits != 1 && o.StopBits != 2) return Status::Error("invalid setting for StopBits");
  if (o.ParityMode < 0 || o.ParityMode > 2) return Status::Error("invalid setting for ParityMode");
  if (o.DataBits < 5 || o.DataBits > 8) return Status::Error("invalid setting for DataBits");
  // Speed 0 means "hang up" to a terminal; a missing BaudRate key reads as 0.
  if (o.BaudRate == 0) return Status::Error("invalid setting for BaudRate");
  return Status();
}

}  // namespace hav
