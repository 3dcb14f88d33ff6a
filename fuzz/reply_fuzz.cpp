// Reply texts as the database or table commop may hold them, decoded as they
// come in: the splitter, then the outgoing frame builder in both framings,
// with or without a destination.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "frame/api_codec.h"
#include "fuzz_env.h"
#include "outbound/frame_builder.h"
#include "outbound/send_worker.h"
#include "protocol/frame_processor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static hav::fuzz::ProcessingEnv plain(false);
  static hav::fuzz::ProcessingEnv api(true);
  hav::fuzz::ProcessingEnv& env = (data[0] & 1) ? api : plain;
  // A destination of the next 8 bytes when the first byte's second bit is set.
  size_t start = 1;
  std::optional<hav::RadioAddress> dest;
  if ((data[0] & 2) && size >= start + 8) {
    dest.emplace();
    std::copy(data + start, data + start + 8, dest->begin());
    start += 8;
  }
  std::string text(reinterpret_cast<const char*>(data + start), size - start);
  const hav::Bytes reply = hav::ReplyFromText(text).value_or(hav::Bytes{});
  hav::SourceAddress last;
  if (auto parts = hav::SplitReply(reply)) {
    (void)hav::getOutbytes(env.ctx, env.builder, last, parts->first, dest);
    (void)hav::getOutbytes(env.ctx, env.builder, last, parts->second, dest);
  }
  (void)hav::getOutbytes(env.ctx, env.builder, last, reply, dest);
  return 0;
}
