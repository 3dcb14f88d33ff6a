// Outgoing frame builder: turns the bytes of one reply frame (its last byte a
// checksum placeholder) and its destination into the bytes written to the
// radio port or published to the MQTT broker. Used by the send worker
// (writeComm) and the MQTT bridge (MQPublish).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "frame/api_codec.h"
#include "frame/device_frame.h"
#include "linkstate/link_state.h"
#include "log/context.h"
#include "util/hex.h"
#include "util/status.h"

namespace hav {

// The API length field is written with a high byte of 0, so frame type, frame
// id, addresses, radius, options (14 bytes) and payload must fit in 255.
inline constexpr size_t kMaxApiPayload = 255 - 14;

// What the frame builder reads from the settings.
struct FrameBuilderOptions {
  bool use_api = false;  // UseAPI is exactly 1: frames are wrapped for the radio modem
};

// Error record when a frame is too long to be wrapped for the radio modem.
inline constexpr std::string_view kApiTooLongText = "API发送帧超过241字节，未发送:";

// Destination of a transmit request: `dest`, or the broadcast address when
// `broadcast` is set or there is no `dest`.
RadioAddress ChooseDestination(const std::optional<RadioAddress>& dest, bool broadcast);

// Wraps a plain device frame into an escaped Transmit Request (frame id 1,
// 16-bit address FFFE, radius 0, options C0). Fails only for a payload longer
// than kMaxApiPayload, which the length field cannot carry.
Result<Bytes> XbeeMake(ByteSpan payload, const std::optional<RadioAddress>& dest, bool broadcast);

// Fills the checksum of `frame`, writes the "O:" log record and console echo
// (not for the heartbeat) and, with API framing, wraps the frame. Fails,
// returning no bytes, for a frame shorter than 4 bytes (nothing logged) and,
// with API framing, for a frame too long to wrap (error record).
// `last_source` is only read for the "sent to:" record.
Result<Bytes> getOutbytes(Context& ctx, const FrameBuilderOptions& options, const SourceAddress& last_source,
                          Bytes frame, const std::optional<RadioAddress>& dest);

}  // namespace hav
