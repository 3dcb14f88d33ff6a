// The query and execute helpers: the only way the protocol code talks to the
// database. Every statement with arguments runs as a server-side prepared
// statement with bound parameters. Errors of the client library are passed on
// unchanged; a statement text containing ";" is refused with "can not have ;"
// (except by QueryByListv2Sqlx).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "db/db_types.h"
#include "util/status.h"

namespace hav {

class Console;
class DbPool;

// A transaction on one pooled connection. Ends in Commit or Rollback; the
// destructor rolls back a transaction that was not ended.
class Transaction {
 public:
  class Impl;
  explicit Transaction(std::unique_ptr<Impl> impl);
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  ~Transaction();
  Status Commit();
  Status Rollback();
  Impl* impl() { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

Status sqlCheckParam(std::string_view sql);

class SqlHelpers {
 public:
  // `out` receives the diagnostic lines "GetT error:", "__error:", "exe".
  SqlHelpers(DbPool& pool, Console& out) : pool_(pool), out_(out) {}

  Result<PagedList> QueryByListSqlx(std::string_view sql, int page, int pageSize, const SqlArgs& args = {});
  Result<RowList> QueryByListv2Sqlx(std::string_view sql, int page, int pageSize, const SqlArgs& args = {});
  Result<ExecResult> ExecQuerySqlx(std::string_view sql, const SqlArgs& args = {});
  Result<ExecResult> ExecQueryT(std::string_view sql, const SqlArgs& args, Transaction& tx);
  // Begins a transaction on a connection of its own.
  Result<std::unique_ptr<Transaction>> Begin();

  // Runs `body` in a transaction of its own and commits it. When the server
  // shows that nothing of it took effect (a deadlock or a cluster's
  // certification conflict, a cluster node not ready, a connection lost
  // before the commit), the whole transaction runs again on another
  // connection, up to kAttempts times in all and not after kRetryWithin.
  // A commit whose connection is lost may or may not have taken effect: it
  // never runs again, and the error it returns answers
  // CommitOutcomeUnknown(). Not finding a connection at all is not retried
  // here: the pool has its own hold-off.
  static constexpr int kAttempts = 3;
  static constexpr std::chrono::seconds kRetryWithin{10};
  Status InTransaction(const std::function<Status(Transaction&)>& body);
  static bool CommitOutcomeUnknown(const Status& s) { return s.code() == kCommitUnknown; }

  Console& out() { return out_; }
  // Called on the calling thread after every statement the server has run
  // or refused, so that work made of many statements (a transaction of one
  // call per reading) can show it is moving between them. Set before use.
  void OnStatement(std::function<void()> done) { on_statement_ = std::move(done); }

 private:
  void StatementDone() const {
    if (on_statement_) on_statement_();
  }

  static constexpr int kCommitUnknown = -2013;
  // One attempt of InTransaction; `retry` is set when running it again is safe.
  Status TransactionAttempt(const std::function<Status(Transaction&)>& body, bool& retry);
  Result<RowList> QueryListOnce(std::string_view sql, const SqlArgs& args, bool& retry);
  // Commits `tx`: `retry` is set when the server undid it as a whole; a
  // lost link gives an error with an unknown outcome.
  Status Commit(Transaction& tx, bool& retry);

  DbPool& pool_;
  Console& out_;
  std::function<void()> on_statement_;
};

}  // namespace hav
