// Bytes written in tests as hexadecimal text with blanks between the bytes
// ("7E 08 05 18"), the way frames show in the log and on the console.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/hex.h"

namespace hav::testing {

// The bytes of `spaced`; a text that is not hexadecimal fails the test and
// gives no bytes.
inline Bytes HexBytes(std::string_view spaced) {
  std::string digits;
  for (char c : spaced) {
    if (c != ' ') digits += c;
  }
  auto bytes = DecodeHex(digits);
  if (!bytes) ADD_FAILURE() << "not hexadecimal: " << spaced;
  return bytes.value_or(Bytes{});
}

}  // namespace hav::testing
