/*
 * Checks that a SourceAddress starts zeroed, hex-encodes its eight bytes in order as lower-case
 * digits, and returns to zero after Reset.
 */
#include <gtest/gtest.h>

#include "linkstate/link_state.h"

namespace hav {
namespace {

TEST(SourceAddress, TextIsSixteenLowerCaseDigitsInByteOrder) {
  SourceAddress a;
  EXPECT_EQ(EncodeHex(a.Get()), "0000000000000000");
  a.Set({0x00, 0x13, 0xA2, 0x00, 0x40, 0x8B, 0xCD, 0xEF});
  EXPECT_EQ(EncodeHex(a.Get()), "0013a200408bcdef");
  a.Reset();
  EXPECT_EQ(EncodeHex(a.Get()), "0000000000000000");
}

}  // namespace
}  // namespace hav
