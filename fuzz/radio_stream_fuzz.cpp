// A radio byte stream from the modem, as a terminal or a noisy line may send
// it: the first byte chooses the framing (odd: API), the rest goes byte by
// byte through the assembler, and every frame it completes goes through frame
// processing with the report database in memory.
#include <cstddef>
#include <cstdint>

#include "fuzz_env.h"
#include "link/frame_assembly.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static hav::fuzz::ProcessingEnv plain(false);
  static hav::fuzz::ProcessingEnv api(true);
  const bool use_api = data[0] & 1;
  hav::fuzz::ProcessingEnv& env = use_api ? api : plain;
  hav::FrameAssembly state;
  hav::EscapeFlag escape{false};
  hav::SourceAddress last;
  for (size_t i = 1; i < size; ++i) {
    bool complete = use_api ? hav::processCharApi(data[i], state, escape, last) : hav::processChar(data[i], state);
    if (complete) env.Process(state.buffer);
  }
  return 0;
}
