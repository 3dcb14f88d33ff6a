/*
 * Builds transmit-status frame data echoing the request's frame id.
 */
#include "sim/api_codec.h"

namespace havsim {

Bytes TransmitStatusData(uint8_t frame_id) { return {0x8B, frame_id, 0xFF, 0xFE, 0x00, 0x00, 0x00}; }

}  // namespace havsim
