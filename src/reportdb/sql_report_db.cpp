/*
 * Carries out the radio link's database work: storing weight readings and key reports, deleting
 * commands and taking the next pending command from commop. Each call runs its statements through
 * the shared SqlHelpers. StoreWeights and NewButton log a commit whose outcome is unknown before
 * they return the failure. TakeCommand counts each take of a row and drops the row once it has
 * been taken five times.
 */
#include "reportdb/sql_report_db.h"

#include "db/query.h"
#include "log/service_log.h"
#include "protocol/send_tailer.h"
#include "util/console.h"

namespace hav {

Status SqlReportDb::StoreWeights(uint8_t address, std::span<const WeightReading> readings) {
  // The first failing reading returns its status from the lambda and skips the rest; the
  // unknown-commit check afterwards looks at the transaction's final status.
  Status s = sql_.InTransaction([&](Transaction& tx) {
    for (const WeightReading& reading : readings) {
      auto r = sql_.ExecQueryT(sql::kProcTimeWeight, sql::TimeWeightArgs(address, reading), tx);
      if (!r.ok()) return r.status;
    }
    return Status();
  });
  NoteUnknownCommit(s);
  return s;
}

void SqlReportDb::NoteUnknownCommit(const Status& s) {
  if (SqlHelpers::CommitOutcomeUnknown(s)) log_.Error("{}: {} ", kCommitOutcomeUnknown, s.message());
}

Status SqlReportDb::StoreWeight(uint8_t address, const WeightReading& reading) {
  return sql_.ExecQuerySqlx(sql::kProcTimeWeight, sql::TimeWeightArgs(address, reading)).status;
}

Result<std::optional<std::string>> SqlReportDb::NewButton(const KeyReport& report) {
  using Answer = Result<std::optional<std::string>>;
  auto r = sql_.QueryByListv2Sqlx(sql::kProcNewButton, 0, 1, sql::NewButtonArgs(report));
  if (!r.ok()) {
    NoteUnknownCommit(r.status);
    return Answer::Fail(std::move(r.status));
  }
  // No row, no resultstr column or a non-text value each give an ok, empty answer rather than an
  // error.
  if (r.value().rows.empty()) return {};
  const RowMap& row = r.value().rows.front();
  auto it = row.find("resultstr");
  if (it == row.end()) return {};
  const auto* text = std::get_if<std::string>(&it->second);
  if (!text) return {};
  return {*text, {}};
}

Status SqlReportDb::DeleteCommand(const std::string& command) {
  Console& out = sql_.out();
  auto tx = sql_.Begin();
  if (!tx.ok()) {
    out.Println("GetT error:", tx.status.message());
    out.Println("__error:", tx.status.message());
    return tx.status;
  }
  auto r = sql_.ExecQueryT(sql::kDeleteCommand, {SqlArg(command)}, *tx.value());
  if (!r.ok()) {
    out.Println("__error:", r.status.message());
    tx.value()->Rollback();
    // The statement's error is returned, not whatever the rollback gives.
    return r.status;
  }
  return tx.value()->Commit();
}

std::string SqlReportDb::getcommop() {
  auto r = TakeCommand();
  // TakeCommand has already logged any failure, so the failure is dropped here and the poll sees
  // "".
  return r.ok() ? std::move(r).value() : std::string();
}

Result<std::string> SqlReportDb::TakeCommand() {
  auto r = sql_.QueryByListSqlx(sql::kTakeCommand, 0, 1);
  if (!r.ok()) {
    if (!r.status.reported()) log_.Error("{} ", r.status.message());
    return Result<std::string>::Fail(std::move(r.status));
  }
  const auto& rows = r.value().rows;
  auto cont = rows.find("resultstr");
  // rows maps each column name to its values; a missing column, no values or a NULL first value
  // all mean an empty queue.
  if (cont == rows.end() || cont->second.empty() || !cont->second.front()) return {std::string(), Status()};
  const auto* text = std::get_if<std::string>(&*cont->second.front());
  if (!text) {
    // Not an empty queue: a row is there that no command can be made of.
    log_.Error("{} ", kCommandNotText);
    return {std::string(), Status()};
  }
  // The take is counted and a fifth take removes the row; neither outcome
  // changes what is sent this time.
  auto id = rows.find("ID");
  if (id != rows.end() && !id->second.empty() && id->second.front()) {
    const SqlArg arg = ArgFromColumn(*id->second.front());
    // A row taken with SendTimes at 4 is raised to 5 here, so the next statement deletes it; the
    // update has to run first.
    sql_.ExecQuerySqlx(sql::kCountTake, {arg});
    sql_.ExecQuerySqlx(sql::kDropAfterFifthTake, {arg});
  }
  return {*text, Status()};
}

uint8_t SqlReportDb::getSendTailer() { return counter_.getSendTailer(); }

}  // namespace hav
