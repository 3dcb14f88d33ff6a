/*
 * Turns one reply frame into the bytes that go out. getOutbytes fills the checksum, logs and
 * echoes the frame, and with API framing on hands it to XbeeMake. XbeeMake makes the whole device
 * frame the payload of a transmit request and escapes the result. A frame longer than
 * kMaxApiPayload is refused before any bytes are produced.
 */
#include "outbound/frame_builder.h"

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

// For example, a destination that is present but has broadcast set still yields kRadioBroadcast.
RadioAddress ChooseDestination(const std::optional<RadioAddress>& dest, bool broadcast) {
  if (broadcast || !dest) return kRadioBroadcast;
  return *dest;
}

Result<Bytes> XbeeMake(ByteSpan payload, const std::optional<RadioAddress>& dest, bool broadcast) {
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
                          Bytes frame, const std::optional<RadioAddress>& dest) {
  // FillChecksum and the code read at byte 3 need at least kMinDeviceFrame bytes, so a shorter
  // frame fails before either runs, with nothing logged.
  if (frame.size() < kMinDeviceFrame) return Result<Bytes>::Fail("frame shorter than 4 bytes");
  FillChecksum(frame);

  const uint8_t c = FrameView(frame).Code();
  const bool api = options.use_api;
  if (api && frame.size() > kMaxApiPayload) {
    // Sending it would announce a wrong length and garble the modem's framing.
    ctx.log.Error("{} {}", kApiTooLongText, SpacedHex(frame));
    return Result<Bytes>::Fail("frame too long for API framing");
  }
  // The heartbeat is the only code that goes out without an O: record and echo.
  if (c != code::kHeartbeat) LogOutgoing(ctx, frame);
  if (!api) return {std::move(frame), {}};

  // Clock replies name the module the last receive packet came from.
  if (c == code::kClockReply) ctx.log.Info("sent to:\t{} ", SpacedHex(last_source.Get()));
  // The checksummed device frame becomes the payload, and a radio-broadcast code overrides any
  // destination.
  return XbeeMake(frame, dest, c == code::kRadioBroadcast);
}

}  // namespace hav
