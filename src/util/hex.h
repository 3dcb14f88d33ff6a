// Hexadecimal text of byte sequences: the reply and command texts of the
// database, the radio addresses and the "% X" rendering of log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hav {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// Lower-case digits, two per byte, no separators.
std::string EncodeHex(ByteSpan bytes);
// Either letter case. Empty optional on an odd length or a non-hex character.
std::optional<Bytes> DecodeHex(std::string_view text);
// "% X": upper-case digit pairs separated by single spaces ("7E 04 05").
std::string SpacedHex(ByteSpan bytes);

}  // namespace hav
