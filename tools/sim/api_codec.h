// The radio modem's side of API framing for the terminal simulator: the
// frames themselves are the service's codec (frame/api_codec.h); the modem
// adds the transmit status (0x8B) it reports for each transmit request.
#pragma once

#include <cstdint>

#include "frame/api_codec.h"
#include "util/hex.h"

namespace havsim {

using hav::ApiFrame;
using hav::ApiFrameReader;
using hav::Bytes;
using hav::ByteSpan;
using hav::EncodeApiFrame;
using hav::kRadioBroadcast;
using hav::ParseTransmitRequest;
using hav::RadioAddress;
using hav::ReceivePacketData;
using hav::TransmitRequest;

// Frame data of a transmit status: 0x8B, frame id, 16-bit address, retries,
// delivery status 0 (success), discovery status 0.
Bytes TransmitStatusData(uint8_t frame_id);

}  // namespace havsim
