// The device protocol's SQL statements, exactly as sent, and the bound
// arguments of the two stored functions in their order and SQL types
// (uint8_t: unsigned TINYINT, Timestamp: DATETIME in local time, double).
// Used by SqlReportDb.
#pragma once

#include <cstdint>

#include "db/db_types.h"
#include "protocol/report_db.h"

namespace hav {

namespace sql {
inline constexpr const char* kProcTimeWeight = "select ProcTimeWeight(?,?,?)";
inline constexpr const char* kProcNewButton = "select ProcNewButton(0,?,?,?,?,?,?,?,?) as resultstr";
inline constexpr const char* kTakeCommand = "SELECT  `Cont` as resultstr,ID  FROM `commop` ";
inline constexpr const char* kCountTake = "update commop set `SendTimes`=`SendTimes` + 1 where id = ?";
inline constexpr const char* kDropAfterFifthTake = "delete from commop where `SendTimes`>= 5 and id = ?";
inline constexpr const char* kDeleteCommand = "delete from `commop` where `Cont`= ?";

// Arguments in the functions' order: address, time, weight.
SqlArgs TimeWeightArgs(uint8_t address, const WeightReading& reading);
// address, time, code, byte 15, value 1, value 2, byte 13, byte 14.
SqlArgs NewButtonArgs(const KeyReport& report);
}  // namespace sql

}  // namespace hav
