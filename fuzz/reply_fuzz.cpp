// Reply texts as the database or table commop may hold them: the splitter,
// then the outgoing frame builder in both framings, with any destination.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_env.h"
#include "outbound/frame_builder.h"
#include "outbound/send_worker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static hav::fuzz::ProcessingEnv plain(false);
  static hav::fuzz::ProcessingEnv api(true);
  hav::fuzz::ProcessingEnv& env = (data[0] & 1) ? api : plain;
  // The destination takes the second byte's count of characters, if present.
  size_t dest_size = size > 1 ? data[1] % 20 : 0;
  size_t start = size > 1 ? 2 : 1;
  if (dest_size > size - start) dest_size = size - start;
  std::string dest(reinterpret_cast<const char*>(data + start), dest_size);
  std::string text(reinterpret_cast<const char*>(data + start + dest_size), size - start - dest_size);
  hav::SourceAddress last;
  if (auto parts = hav::SplitReply(text)) {
    (void)hav::getOutbytes(env.ctx, env.builder, last, parts->first, dest);
    (void)hav::getOutbytes(env.ctx, env.builder, last, parts->second, dest);
  }
  (void)hav::getOutbytes(env.ctx, env.builder, last, text, dest);
  return 0;
}
