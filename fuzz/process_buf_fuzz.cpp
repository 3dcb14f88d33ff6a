// One terminal frame straight into ProcessBuf: any bytes, any length.
#include <cstddef>
#include <cstdint>

#include "fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static hav::fuzz::ProcessingEnv env(false);
  env.Process(hav::Bytes(data, data + size));
  return 0;
}
