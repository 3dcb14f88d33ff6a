// A terminal's broadcast frame on its way to the relay module: the coil
// decision and the Modbus request that carries it, for any frame bytes and
// threshold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "relay/coil_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  int32_t relay_dev;
  std::memcpy(&relay_dev, data, sizeof relay_dev);
  hav::ByteSpan frame(data + 4, size - 4);
  auto decision = hav::DecideCoil(frame, relay_dev);
  if (!decision) return 0;
  auto request = hav::SetCoil(1, decision->coil, decision->on);
  // The CRC of a whole Modbus frame, its own CRC included, is zero.
  if (hav::ModbusCrc16(request) != 0) ::abort();
  return 0;
}
