// Byte-level frame assembly of the radio link: finds frame boundaries in the
// received byte stream, in plain framing (processChar) or unwrapped from the
// radio modem's escaped API frames (processCharApi). Pure functions over an
// assembly state; the serial reader owns the state and feeds every byte.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/api_codec.h"
#include "linkstate/link_state.h"
#include "util/hex.h"

namespace hav {

// State kept between bytes; a new reader run starts from a fresh one.
// Count and expected wrap modulo 256 on purpose: that is how long frames are
// delimited (a plain length byte of 0 gives a 258-byte frame).
struct FrameAssembly {
  uint8_t state = 0;     // 0 hunting, 1 start byte seen, 2/3 inside a frame
  uint8_t count = 0;     // bytes stored so far, modulo 256
  uint8_t expected = 0;  // count at which the frame is complete
  Bytes buffer;          // bytes of the frame so far; the whole frame on completion
};

// API framing's escape flag. One for the whole process: it survives frame
// restarts and reader runs, and only applying it to a stored byte clears it.
using EscapeFlag = std::atomic<bool>;
EscapeFlag& ProcessEscapeFlag();

// Plain framing: 7E, length N, N more bytes. True when `s.buffer` holds a
// complete frame, which the caller copies before the next call.
bool processChar(uint8_t byte, FrameAssembly& s);

// API framing. On a complete receive packet that carries a terminal frame,
// `last` takes the sender's 64-bit address and `s.buffer` holds the terminal
// frame; any other complete radio frame is handed on whole. A receive packet
// whose terminal frame would end before byte 15, and a radio frame too short
// to have a frame type, complete without handing anything on (false).
bool processCharApi(uint8_t byte, FrameAssembly& s, EscapeFlag& escape, SourceAddress& last);

}  // namespace hav
