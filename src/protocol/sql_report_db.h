// SqlReportDb: the report database of frame processing and the pending
// command queue (table commop), through the query helpers on DbPool. Holds
// the system's statements exactly as they are sent.
// Used by frame processing (ReportDb) and by the serial reader's command poll
// (getcommop, via CommandSource). Thread-safe: every call takes its own
// pooled connection.
#pragma once

#include <string>

#include "db/db_types.h"
#include "protocol/report_db.h"

namespace hav {

class ServiceLog;
class SqlHelpers;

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

class SqlReportDb final : public ReportDb {
 public:
  // `log` receives the error records; the helpers' console gets the
  // "GetT error:" and "__error:" lines.
  SqlReportDb(SqlHelpers& helpers, ServiceLog& log) : sql_(helpers), log_(log) {}

  // One transaction: ProcTimeWeight per reading, then commit. The first
  // failure rolls everything back and ends the call.
  Status StoreWeights(uint8_t address, std::span<const WeightReading> readings) override;
  Status StoreWeight(uint8_t address, const WeightReading& reading) override;
  Result<std::optional<std::string>> NewButton(const KeyReport& report) override;
  // Deletes by text in a transaction of its own.
  Status DeleteCommand(const std::string& command) override;

  // Takes the first pending command: counts the take and deletes the row at
  // its fifth take. "" when there is none or the table cannot be read.
  std::string getcommop();

 private:
  SqlHelpers& sql_;
  ServiceLog& log_;
};

}  // namespace hav
