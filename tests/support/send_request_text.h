// Test inputs written as hexadecimal text: replies, commands and radio
// addresses as the database, table commop and the log show them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "linkstate/link_state.h"
#include "util/hex.h"

namespace hav::testing {

// The bytes of a reply or command text, decoded as the service decodes such
// texts where they come in: a text that does not decode gives no bytes.
inline Bytes TextBytes(std::string_view text) { return DecodeHex(text).value_or(Bytes{}); }

// A radio address from 16 hexadecimal digits; none for any other text (the
// radio broadcast address).
inline std::optional<std::array<uint8_t, 8>> AddressOf(std::string_view text) {
  auto b = DecodeHex(text);
  if (!b || b->size() != 8) return std::nullopt;
  std::array<uint8_t, 8> a{};
  std::copy(b->begin(), b->end(), a.begin());
  return a;
}

// A reply request from its frame text and destination text.
inline SendRequest Request(std::string_view frame, std::string_view dest) {
  return SendRequest{SendRequest::Kind::kFrame, TextBytes(frame), AddressOf(dest)};
}

}  // namespace hav::testing
