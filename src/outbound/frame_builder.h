// Outgoing frame builder: turns a reply text (hexadecimal device frame whose
// last byte is a checksum placeholder) and a destination text into the bytes
// written to the radio port or published to the MQTT broker. Used by the send
// worker (writeComm) and the MQTT bridge (MQPublish).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "linkstate/link_state.h"
#include "log/context.h"
#include "outbound/api_frame.h"
#include "util/hex.h"
#include "util/status.h"

namespace hav {

inline constexpr uint8_t kHeartbeatCode = 0xAA;
inline constexpr uint8_t kSentToCode = 0x18;
inline constexpr uint8_t kRadioBroadcastCode = 0xA2;
// Start byte, length, terminal address and command code.
inline constexpr size_t kMinDeviceFrame = 4;
// The API length field is written with a high byte of 0, so frame type, frame
// id, addresses, radius, options (14 bytes) and payload must fit in 255.
inline constexpr size_t kMaxApiPayload = 255 - 14;

// What the frame builder reads from the settings.
struct FrameBuilderOptions {
  bool use_api = false;  // UseAPI is exactly 1: frames are wrapped for the radio modem
};

// Error record when a frame is too long to be wrapped for the radio modem.
inline constexpr std::string_view kApiTooLongText = "API发送帧超过241字节，未发送:";

// Sets the last byte to the complement of the 8-bit sum of all bytes before it.
void FillDeviceChecksum(Bytes& frame);

// Destination of a transmit request: the 8 bytes of `dest` in text order, or
// the broadcast address when `broadcast` is set or `dest` is empty, not
// hexadecimal or not exactly 8 bytes.
RadioAddress ChooseDestination(std::string_view dest, bool broadcast);

// Wraps a plain device frame into an escaped Transmit Request (frame id 1,
// 16-bit address FFFE, radius 0, options C0). Fails only for a payload longer
// than kMaxApiPayload, which the length field cannot carry.
Result<Bytes> XbeeMake(ByteSpan payload, std::string_view dest, bool broadcast);

// Decodes `text`, fills its checksum, writes the "O:" log record and console
// echo (not for the heartbeat) and, with API framing, wraps the frame. Fails,
// returning no bytes, for text that is not hexadecimal or shorter than 4 bytes
// (nothing logged) and, with API framing, for a frame too long to wrap (error
// record). `last_source` is only read for the "sent to:" record.
Result<Bytes> getOutbytes(Context& ctx, const FrameBuilderOptions& options, const SourceAddress& last_source,
                          std::string_view text, std::string_view dest);

}  // namespace hav
