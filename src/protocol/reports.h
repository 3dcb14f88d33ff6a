// Decoding of the two report kinds into the arguments of the database's
// stored functions. Pure; used by frame processing's report handlers.
//
// Weight report: N = ((L - 4) mod 256) / 7 records from byte 4 on, each a
// PackedDateTime, a 16-bit magnitude and a flags byte. Key report: time at
// 4..7, magnitudes at 8..9 and 10..11 sharing the flags at 12, and bytes
// 13, 14, 15 passed on unchanged.
#pragma once

#include <vector>

#include "protocol/report_db.h"
#include "util/hex.h"

namespace hav {

// The weight records of a weight report (a frame that FrameShapeFits; on any
// other frame no record is read past its end).
std::vector<WeightReading> WeightRecords(ByteSpan frame);

// The ProcNewButton arguments of a key report of at least 16 bytes.
KeyReport DecodeKeyReport(ByteSpan frame);

}  // namespace hav
