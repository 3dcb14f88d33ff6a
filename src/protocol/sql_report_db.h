// SqlReportDb: the report database of frame processing and the pending
// command queue (table commop), through the query helpers on DbPool. Holds
// the system's statements exactly as they are sent.
// Used by frame processing (ReportDb) and by the serial reader's command poll
// (getcommop, via CommandSource). Thread-safe: every call takes its own
// pooled connection.
#pragma once

#include <string>

#include "protocol/report_db.h"
#include "protocol/sql_statements.h"

namespace hav {

class ServiceLog;
class SqlHelpers;

// Error record of a first commop row whose Cont is not text (a column type
// that reads as a date): the poll gets no command, but the row is reported.
inline constexpr const char* kCommandNotText = "commop: the command (Cont) of the first row is not text";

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
  // its fifth take. "" when there is none, the table cannot be read (an
  // error record) or the first row's Cont is not text (an error record; the
  // row is neither counted nor deleted, like a NULL Cont).
  std::string getcommop();

 private:
  SqlHelpers& sql_;
  ServiceLog& log_;
};

}  // namespace hav
