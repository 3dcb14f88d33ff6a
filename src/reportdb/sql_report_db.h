// SqlReportDb: the SQL side of the radio link. Frame processing stores its
// reports through it (ReportDb) and the serial reader's command poll takes
// pending commands from table commop and send tailer values through it
// (CommandPoll). The statements are the system's own, sent as they stand.
// Thread-safe: every call takes its own pooled connection; the tailer
// counter guards itself.
#pragma once

#include <string>

#include "link/command_poll.h"
#include "protocol/report_db.h"
#include "reportdb/sql_statements.h"

namespace hav {

class ServiceLog;
class SendTailerCounter;
class SqlHelpers;

// Error record of a first commop row whose Cont is not text (a column type
// that reads as a date): the poll gets no command, but the row is reported.
inline constexpr const char* kCommandNotText = "commop: the command (Cont) of the first row is not text";

// Error record of a report whose COMMIT lost its connection: the server may
// or may not have stored it. It is not acknowledged, so the terminal sends
// it again; with a cluster the commit may have reached the other nodes.
inline constexpr const char* kCommitOutcomeUnknown = "database: commit outcome unknown, the report is not acknowledged";

class SqlReportDb final : public ReportDb, public CommandPoll {
 public:
  // `log` receives the error records; the helpers' console gets the
  // "GetT error:" and "__error:" lines. `counter` stamps pending commands.
  SqlReportDb(SqlHelpers& helpers, ServiceLog& log, SendTailerCounter& counter)
      : sql_(helpers), log_(log), counter_(counter) {}

  // One transaction: ProcTimeWeight per reading, then commit. The first
  // failure rolls everything back and ends the call; a transaction that the
  // server undid as a whole (a deadlock, a cluster conflict, a lost link)
  // runs again.
  Status StoreWeights(uint8_t address, std::span<const WeightReading> readings) override;
  Status StoreWeight(uint8_t address, const WeightReading& reading) override;
  Result<std::optional<std::string>> NewButton(const KeyReport& report) override;
  // Deletes by text in a transaction of its own.
  Status DeleteCommand(const std::string& command) override;

  // Takes the first pending command: counts the take and deletes the row at
  // its fifth take. "" when there is none, the table cannot be read (an
  // error record) or the first row's Cont is not text (an error record; the
  // row is neither counted nor deleted, like a NULL Cont).
  std::string getcommop() override;
  // The same take; an error (after its error record) when commop cannot be read.
  Result<std::string> TakeCommand() override;
  uint8_t getSendTailer() override;

 private:
  void NoteUnknownCommit(const Status& s);

  SqlHelpers& sql_;
  ServiceLog& log_;
  SendTailerCounter& counter_;
};

}  // namespace hav
