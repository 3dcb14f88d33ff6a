#include "serial/serial_options.h"

namespace hav {

uint64_t TimeoutTenths(uint32_t ms) { return (static_cast<uint64_t>(ms) + 50) / 100; }

Status ValidateSerialOptions(const SerialOptions& o) {
  const uint64_t tenths = TimeoutTenths(o.InterCharacterTimeout);
  if (tenths > 255) return Status::Error("invalid value for InterCharacterTimeout");
  if (tenths == 0 && o.MinimumReadSize == 0) {
    return Status::Error("invalid values for InterCharacterTimeout and MinimumReadSize");
  }
  if (o.StopBits != 1 && o.StopBits != 2) return Status::Error("invalid setting for StopBits");
  if (o.ParityMode < 0 || o.ParityMode > 2) return Status::Error("invalid setting for ParityMode");
  if (o.DataBits < 5 || o.DataBits > 8) return Status::Error("invalid setting for DataBits");
  return Status();
}

}  // namespace hav
