/*
 * Gives the protocol code its query, execute and transaction helpers on top of RunExec and
 * RunQuery, taking a connection from the pool for each call and giving it back. A Transaction
 * holds an Impl that owns one pooled connection until End runs COMMIT or ROLLBACK and returns it;
 * move assignment and the destructor roll back a transaction still open. InTransaction and
 * QueryByListv2Sqlx repeat a whole attempt while ClassifyFailure says the server undid it and
 * MayRunAgain allows it. Commit turns a link lost during COMMIT into an error carrying
 * kCommitUnknown. StatementDone follows the START TRANSACTION, query and execute statements before
 * their results are checked, so refused ones count too.
 */
#include "db/query.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>

#include "db/db_pool.h"
#include "db/mysql_statement.h"
#include "db/row_convert.h"
#include "util/console.h"

namespace hav {

namespace {
constexpr std::string_view kTxDone = "transaction has already been committed or rolled back";
}  // namespace

class Transaction::Impl {
 public:
  explicit Impl(PooledConn conn) : conn_(std::move(conn)) {}
  // Null once End has run, which is how the destructor, move assignment and ExecQueryT tell an
  // ended transaction.
  Connection* conn() { return done_ ? nullptr : &*conn_; }

  // Ends the transaction with `sql` and hands the connection back.
  Status End(std::string_view sql) {
    // done_ is set before the statement runs, so a failed COMMIT or ROLLBACK still ends the
    // transaction: the connection goes back to the pool and a second End returns the kTxDone
    // error.
    if (done_) return Status::Error(std::string(kTxDone));
    done_ = true;
    auto r = RunExec(*conn_, sql, {});
    conn_.Return();
    return r.status;
  }

 private:
  PooledConn conn_;
  bool done_ = false;
};

Transaction::Transaction(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transaction::Transaction(Transaction&&) noexcept = default;
Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    // The transaction being replaced is rolled back first, so its connection is not left inside a
    // discarded Impl; the rollback's status is dropped.
    if (impl_ && impl_->conn()) impl_->End("ROLLBACK");
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Transaction::~Transaction() {
  if (impl_ && impl_->conn()) impl_->End("ROLLBACK");
}
// A moved-from Transaction has no Impl and answers with the same kTxDone error as an ended one.
Status Transaction::Commit() { return impl_ ? impl_->End("COMMIT") : Status::Error(std::string(kTxDone)); }
Status Transaction::Rollback() { return impl_ ? impl_->End("ROLLBACK") : Status::Error(std::string(kTxDone)); }

Status sqlCheckParam(std::string_view sql) {
  // Any ';' is refused, including one inside a string literal, since the whole text is searched.
  if (sql.find(';') != std::string_view::npos) return Status::Error("can not have ;");
  return {};
}

Result<std::unique_ptr<Transaction>> SqlHelpers::Begin() {
  using R = Result<std::unique_ptr<Transaction>>;
  auto conn = pool_.Acquire();
  if (!conn.ok()) return R::Fail(conn.status);
  auto r = RunExec(*conn.value(), "START TRANSACTION", {});
  StatementDone();
  if (!r.ok()) return R::Fail(r.status);
  auto impl = std::make_unique<Transaction::Impl>(std::move(conn.value()));
  return {std::make_unique<Transaction>(std::move(impl)), {}};
}

Status SqlHelpers::TransactionAttempt(const std::function<Status(Transaction&)>& body, bool& retry) {
  retry = false;
  auto conn = pool_.Acquire();
  if (!conn.ok()) return conn.status;
  auto started = RunExec(*conn.value(), "START TRANSACTION", {});
  StatementDone();
  if (!started.ok()) {
    // A START refused for a reason ClassifyFailure does not call kOther lets InTransaction try
    // again; a pool failure above leaves retry false.
    retry = ClassifyFailure(started.status.code()) != DbFailure::kOther;
    return started.status;
  }
  Transaction tx(std::make_unique<Transaction::Impl>(std::move(conn.value())));
  if (Status s = body(tx); !s.ok()) {
    // A deadlock or a lost link has already undone the whole transaction.
    retry = ClassifyFailure(s.code()) != DbFailure::kOther;
    // The rollback's own status is dropped; the caller sees the body's error.
    tx.Rollback();
    return s;
  }
  return Commit(tx, retry);
}

Status SqlHelpers::Commit(Transaction& tx, bool& retry) {
  Status c = tx.Commit();
  switch (ClassifyFailure(c.code())) {
    case DbFailure::kNotRun: retry = true; return c;  // a certification conflict undid it
    // A lost link during COMMIT keeps retry false and carries kCommitUnknown, so
    // CommitOutcomeUnknown is true for this error.
    case DbFailure::kLinkLost: return Status::Error(c.message(), kCommitUnknown);
    case DbFailure::kOther: return c;
  }
  return c;
}

namespace {

// Whether work that the server undid may run again: not past the attempts,
// and not once it has taken long (a link lost to the read time-out of a
// hung server would cost the full time-out again, and the reply is due
// within the frame's 30 seconds).
bool MayRunAgain(int attempt, std::chrono::steady_clock::time_point first) {
  // With kAttempts at 3, attempts 1 and 2 may be followed by another and attempt 3 is the last;
  // time is counted from before the first attempt.
  return attempt < SqlHelpers::kAttempts && std::chrono::steady_clock::now() - first < SqlHelpers::kRetryWithin;
}

}  // namespace

Status SqlHelpers::InTransaction(const std::function<Status(Transaction&)>& body) {
  const auto first = std::chrono::steady_clock::now();
  for (int attempt = 1;; ++attempt) {
    bool retry = false;
    Status s = TransactionAttempt(body, retry);
    // Returns the first success, the first failure not marked retryable, or the last failure once
    // MayRunAgain refuses.
    if (s.ok() || !retry || !MayRunAgain(attempt, first)) return s;
  }
}

namespace {

// Runs a query on its own pooled connection and converts every row.
Result<std::vector<RowMap>> QueryRows(DbPool& pool, std::string_view sql, const SqlArgs& args) {
  using R = Result<std::vector<RowMap>>;
  auto conn = pool.Acquire();
  if (!conn.ok()) return R::Fail(conn.status);
  auto rs = RunQuery(*conn.value(), sql, args);
  if (!rs.ok()) return R::Fail(rs.status);
  // rs is declared after conn, so the result set is destroyed before the connection, as RunQuery
  // requires.
  return rows2mapObjects(*rs.value());
}

int64_t CountOf(const std::vector<RowMap>& rows) {
  if (rows.empty()) return 0;
  auto it = rows.front().find("count");
  if (it == rows.front().end()) return 0;
  // The count may come as an integer or as a digit text; text that does not parse leaves n at 0.
  if (auto* i = std::get_if<int64_t>(&it->second)) return *i;
  if (auto* s = std::get_if<std::string>(&it->second)) {
    int64_t n = 0;
    std::from_chars(s->data(), s->data() + s->size(), n);
    return n;
  }
  return 0;
}

// Column lists keyed by the first row's non-null columns.
void FillColumns(const std::vector<RowMap>& rows, PagedList& out) {
  if (rows.empty()) return;
  // Only the first row's columns get a list, so a column NULL in the first row is left out for all
  // rows, while a column missing from a later row gets nullopt there, keeping every list as long
  // as rows.
  for (const auto& [name, value] : rows.front()) out.rows[name].reserve(rows.size());
  for (const RowMap& row : rows) {
    for (auto& [name, list] : out.rows) {
      auto it = row.find(name);
      list.push_back(it == row.end() ? std::nullopt : std::optional<ColumnValue>(it->second));
    }
  }
}

}  // namespace

Result<PagedList> SqlHelpers::QueryByListSqlx(std::string_view sql, int page, int pageSize, const SqlArgs& args) {
  using R = Result<PagedList>;
  if (Status s = sqlCheckParam(sql); !s.ok()) return R::Fail(s);
  // 0 means the default page size of 1000.
  if (pageSize == 0) pageSize = 1000;
  int64_t count = 0;
  bool counted = false;
  // A page size of 1 or less skips the count statement; total is then the number of rows on the
  // page, so 0 or 1 for a page size of 1.
  if (pageSize > 1) {
    // The caller's statement is wrapped as a derived table, so the count covers every row of the
    // unpaged statement.
    auto rows = QueryRows(pool_, "SELECT COUNT(1) as count FROM (" + std::string(sql) + ") a", args);
    StatementDone();
    if (!rows.ok()) return R::Fail(rows.status);
    count = CountOf(rows.value());
    counted = true;
  }
  // Offset is page times pageSize when both are positive, otherwise page itself; page 2 with
  // pageSize 10 gives "limit 20 , 10", so pages are numbered from 0.
  int64_t offset = (page > 0 && pageSize > 0) ? int64_t{page} * pageSize : page;
  std::string page_sql = std::string(sql) + " limit " + std::to_string(offset) + " , " + std::to_string(pageSize);
  auto conn = pool_.Acquire();
  if (!conn.ok()) return R::Fail(conn.status);
  std::vector<RowMap> rows;
  {
    auto rs = RunQuery(*conn.value(), page_sql, args);
    StatementDone();
    if (!rs.ok()) return R::Fail(rs.status);
    // A page whose rows cannot be converted counts as empty.
    if (auto converted = rows2mapObjects(*rs.value()); converted.ok()) rows = std::move(converted.value());
  }
  conn.value().Return();

  PagedList out;
  FillColumns(rows, out);
  // The count statement's total where it ran; else the rows on the page.
  out.total = counted ? count : static_cast<int64_t>(rows.size());
  out.pageSize = pageSize;
  if (pageSize > 0) {
    // pageNum counts from 1: offset 20 with pageSize 10 gives ceil(21/10) = 3; a total of 25 gives
    // pages = ceil(2.5) = 3.
    out.pages = std::ceil(static_cast<double>(out.total) / pageSize);
    out.pageNum = std::ceil(static_cast<double>(offset + 1) / pageSize);
  }
  return {std::move(out), {}};
}

// page and pageSize are ignored: every row is read inside a transaction that is then committed,
// and a failed attempt is repeated on the same terms as InTransaction.
Result<RowList> SqlHelpers::QueryByListv2Sqlx(std::string_view sql, int, int, const SqlArgs& args) {
  const auto first = std::chrono::steady_clock::now();
  for (int attempt = 1;; ++attempt) {
    bool retry = false;
    auto r = QueryListOnce(sql, args, retry);
    if (r.ok() || !retry || !MayRunAgain(attempt, first)) return r;
  }
}

Result<RowList> SqlHelpers::QueryListOnce(std::string_view sql, const SqlArgs& args, bool& retry) {
  using R = Result<RowList>;
  retry = false;
  Status err;
  RowList out;
  std::optional<Transaction> tx;
  if (auto conn = pool_.Acquire(); !conn.ok()) {
    err = conn.status;  // no server to be had: the pool's hold-off decides when to ask again
  } else if (auto started = RunExec(*conn.value(), "START TRANSACTION", {}); StatementDone(), !started.ok()) {
    err = started.status;
    retry = ClassifyFailure(err.code()) != DbFailure::kOther;
  } else {
    tx.emplace(std::make_unique<Transaction::Impl>(std::move(conn.value())));
  }
  // tx is empty exactly when one of the two failures above set err.
  if (!tx) {
    out_.Println("GetT error:", err.message());
  } else {
    auto rs = RunQuery(*tx->impl()->conn(), sql, args);
    StatementDone();
    if (!rs.ok()) {
      err = rs.status;
      retry = ClassifyFailure(err.code()) != DbFailure::kOther;
    } else if (auto rows = rows2mapObjects(*rs.value()); rows.ok()) {
      out.rows = std::move(rows.value());
    } else {
      err = rows.status;  // a function's error can arrive with its row
      retry = ClassifyFailure(err.code()) != DbFailure::kOther;
    }
  }
  if (!err.ok()) {
    out_.Println("__error:", err.message());
    // After a failed START, tx is empty and nothing is rolled back; the rollback's status is
    // dropped.
    if (tx) tx->Rollback();
    return R::Fail(err);
  }
  // Reached only with tx set, since every path without it sets err; Commit may set retry when the
  // server undid the commit.
  if (Status c = Commit(*tx, retry); !c.ok()) return R::Fail(c);
  return {std::move(out), {}};
}

Result<ExecResult> SqlHelpers::ExecQuerySqlx(std::string_view sql, const SqlArgs& args) {
  using R = Result<ExecResult>;
  if (Status s = sqlCheckParam(sql); !s.ok()) return R::Fail(s);
  auto conn = pool_.Acquire();
  if (!conn.ok()) return R::Fail(conn.status);
  // The statement runs on a pooled connection of its own, outside any transaction begun by these
  // helpers.
  auto r = RunExec(*conn.value(), sql, args);
  StatementDone();
  return r;
}

Result<ExecResult> SqlHelpers::ExecQueryT(std::string_view sql, const SqlArgs& args, Transaction& tx) {
  using R = Result<ExecResult>;
  if (Status s = sqlCheckParam(sql); !s.ok()) return R::Fail(s);
  // An ended or moved-from transaction gets the kTxDone error without a statement being sent.
  Connection* conn = tx.impl() ? tx.impl()->conn() : nullptr;
  auto r = conn ? RunExec(*conn, sql, args) : R::Fail(std::string(kTxDone));
  StatementDone();
  // Only failures are written to out_, after the "exe" prefix.
  if (!r.ok()) out_.Println("exe", r.status.message());
  return r;
}

}  // namespace hav
