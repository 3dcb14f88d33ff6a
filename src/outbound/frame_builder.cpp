#include "outbound/frame_builder.h"

#include <algorithm>

#include <fmt/format.h>

#include "log/console_echo.h"
#include "log/service_log.h"

namespace hav {
namespace {

constexpr uint8_t kTransmitOptions = 0xC0;

void LogOutgoing(Context& ctx, const Bytes& frame) {
  std::string spaced = SpacedHex(frame);
  ctx.log.Info("O:\t{} ", spaced);
  // The echo of an outgoing frame has always ended in "\r\n".
  ctx.echo.Line("O:\t{} \r", spaced);
}

}  // namespace

void FillDeviceChecksum(Bytes& frame) {
  if (frame.empty()) return;
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < frame.size(); ++i) sum = static_cast<uint8_t>(sum + frame[i]);
  frame.back() = static_cast<uint8_t>(0xFF - sum);
}

RadioAddress ChooseDestination(std::string_view dest, bool broadcast) {
  if (broadcast || dest.empty()) return kRadioBroadcast;
  auto bytes = DecodeHex(dest);
  // A text of another length would shift every field after the address.
  if (!bytes || bytes->size() != 8) return kRadioBroadcast;
  RadioAddress out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Result<Bytes> XbeeMake(ByteSpan payload, std::string_view dest, bool broadcast) {
  if (payload.size() > kMaxApiPayload) {
    return Result<Bytes>::Fail(fmt::format("payload of {} bytes exceeds {}", payload.size(), kMaxApiPayload));
  }
  TransmitRequest request;
  request.frame_id = 1;
  request.dest = ChooseDestination(dest, broadcast);
  request.radius = 0;
  request.options = kTransmitOptions;
  request.payload = payload;
  return {EncodeApiFrame(TransmitRequestData(request)), {}};
}

Result<Bytes> getOutbytes(Context& ctx, const FrameBuilderOptions& options, const SourceAddress& last_source,
                          std::string_view text, std::string_view dest) {
  auto decoded = DecodeHex(text);
  if (!decoded) return Result<Bytes>::Fail("invalid hexadecimal text");
  Bytes frame = std::move(*decoded);
  if (frame.size() < kMinDeviceFrame) return Result<Bytes>::Fail("frame shorter than 4 bytes");
  FillDeviceChecksum(frame);

  const uint8_t code = frame[3];
  const bool api = options.use_api;
  if (api && frame.size() > kMaxApiPayload) {
    // Sending it would announce a wrong length and garble the modem's framing.
    ctx.log.Error("{} {}", kApiTooLongText, SpacedHex(frame));
    return Result<Bytes>::Fail("frame too long for API framing");
  }
  if (code != kHeartbeatCode) LogOutgoing(ctx, frame);
  if (!api) return {std::move(frame), {}};

  if (code == kSentToCode) ctx.log.Info("sent to:\t{} ", SpacedHex(last_source.Get()));
  return XbeeMake(frame, dest, code == kRadioBroadcastCode);
}

}  // namespace hav
