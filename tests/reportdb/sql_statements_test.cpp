// The report statements' texts and bound argument types, byte for byte.
#include "reportdb/sql_statements.h"

#include <gtest/gtest.h>

#include <array>

#include "protocol/device_frame.h"

namespace hav::testing {
namespace {

// EXPECT_STREQ compares every byte, including the double space and the trailing space in
// kTakeCommand.
TEST(ReportStatements, ExactTextsAndArgumentTypes) {
  EXPECT_STREQ(sql::kProcTimeWeight, "select ProcTimeWeight(?,?,?)");
  EXPECT_STREQ(sql::kProcNewButton, "select ProcNewButton(0,?,?,?,?,?,?,?,?) as resultstr");
  EXPECT_STREQ(sql::kTakeCommand, "SELECT  `Cont` as resultstr,ID  FROM `commop` ");
  EXPECT_STREQ(sql::kCountTake, "update commop set `SendTimes`=`SendTimes` + 1 where id = ?");
  EXPECT_STREQ(sql::kDropAfterFifthTake, "delete from commop where `SendTimes`>= 5 and id = ?");
  EXPECT_STREQ(sql::kDeleteCommand, "delete from `commop` where `Cont`= ?");

  // The same four time bytes that ThreeRecords uses in the report tests.
  const Timestamp t = getDateTime(std::array<uint8_t, 4>{0x60, 0xDE, 0xA5, 0x1E}.data());
  // SqlArgs compares type as well as value, so the address must be bound as uint8_t, not int. The
  // -1.5 checks that a negative weight still goes as a double.
  EXPECT_EQ(sql::TimeWeightArgs(5, {t, -1.5}), (SqlArgs{uint8_t{5}, t, -1.5}));
  KeyReport k{5, t, 0xF1, 0x0F, 1.5, 2.5, 0x0D, 0x0E};
  // NewButtonArgs must keep KeyReport's field order, with the four byte fields bound as uint8_t
  // and the two values as double.
  EXPECT_EQ(sql::NewButtonArgs(k),
            (SqlArgs{uint8_t{5}, t, uint8_t{0xF1}, uint8_t{0x0F}, 1.5, 2.5, uint8_t{0x0D}, uint8_t{0x0E}}));
}

}  // namespace
}  // namespace hav::testing
