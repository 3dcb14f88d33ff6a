/*
 * Runs SQL on one connection: without arguments through the text protocol, with arguments by
 * preparing the statement, binding each argument from a buffer in ParamBinds and executing it.
 * Queries come back as cursors from mysql_cursor. Execs read through every result and report the
 * affected rows and last insert id. An exec's prepared statement is kept on the connection by its
 * SQL text for the next run; a query's statement is closed with its cursor.
 */
#include "db/mysql_statement.h"

#include <mysql.h>

#include <fmt/format.h>

#include "db/mysql_cursor.h"
#include "util/local_time.h"

namespace hav {

namespace {

// Parameter buffers for the bound arguments; lives until execute returns.
class ParamBinds {
 public:
  // binds_ and slots_ are sized once here, so the pointers into slots_ stay valid; text binds
  // point into the caller's strings, which must outlive execute.
  explicit ParamBinds(const SqlArgs& args) : binds_(args.size()), slots_(args.size()) {
    for (size_t i = 0; i < args.size(); ++i) std::visit([&](const auto& v) { Bind(i, v); }, args[i]);
  }
  MYSQL_BIND* data() { return binds_.data(); }

 private:
  struct Slot {
    int64_t i = 0;
    double d = 0;
    MYSQL_TIME t{};
    unsigned long length = 0;
  };
  // Every integer goes through the 64-bit slot: uint8_t 200 binds as an unsigned TINY, bool true
  // as a signed TINY 1.
  void BindInt(size_t k, enum_field_types type, int64_t v, bool is_unsigned) {
    slots_[k].i = v;
    binds_[k].buffer_type = type;
    binds_[k].buffer = &slots_[k].i;  // little-endian both here and on ARM
    binds_[k].is_unsigned = is_unsigned;
  }
  void Bind(size_t k, uint8_t v) { BindInt(k, MYSQL_TYPE_TINY, v, true); }
  void Bind(size_t k, bool v) { BindInt(k, MYSQL_TYPE_TINY, v ? 1 : 0, false); }
  void Bind(size_t k, int64_t v) { BindInt(k, MYSQL_TYPE_LONGLONG, v, false); }
  // The cast keeps the bits and is_unsigned makes the server read them unsigned: 2^64-1 travels as
  // -1.
  void Bind(size_t k, uint64_t v) { BindInt(k, MYSQL_TYPE_LONGLONG, static_cast<int64_t>(v), true); }
  void Bind(size_t k, double v) {
    slots_[k].d = v;
    binds_[k].buffer_type = MYSQL_TYPE_DOUBLE;
    binds_[k].buffer = &slots_[k].d;
  }
  void Bind(size_t k, const std::string& v) {
    slots_[k].length = v.size();
    binds_[k].buffer_type = MYSQL_TYPE_STRING;
    binds_[k].buffer = const_cast<char*>(v.data());
    binds_[k].buffer_length = v.size();
    binds_[k].length = &slots_[k].length;
  }
  // Sent as local civil time with nanoseconds cut to microseconds: 123456789 ns becomes 123456.
  void Bind(size_t k, const Timestamp& v) {
    CivilTime c = ToLocalCivil(v);
    MYSQL_TIME& t = slots_[k].t;
    t.year = static_cast<unsigned>(c.year);
    t.month = static_cast<unsigned>(c.month);
    t.day = static_cast<unsigned>(c.day);
    t.hour = static_cast<unsigned>(c.hour);
    t.minute = static_cast<unsigned>(c.minute);
    t.second = static_cast<unsigned>(c.second);
    t.second_part = static_cast<unsigned long>(c.nanosecond / 1000);
    t.time_type = MYSQL_TIMESTAMP_DATETIME;
    binds_[k].buffer_type = MYSQL_TYPE_DATETIME;
    binds_[k].buffer = &t;
  }

  std::vector<MYSQL_BIND> binds_;
  std::vector<Slot> slots_;
};

Result<StmtPtr> Prepare(Connection& conn, std::string_view sql) {
  using R = Result<StmtPtr>;
  StmtPtr st(mysql_stmt_init(conn.handle()));
  if (!st) return R::Fail(conn.Fail());
  // On failure the statement is closed as st goes out of scope.
  if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) return R::Fail(StmtFail(conn, st.get()));
  return {std::move(st), {}};
}

Status BindAndExecute(Connection& conn, MYSQL_STMT* st, const SqlArgs& args) {
  unsigned long want = mysql_stmt_param_count(st);
  // Checked before binding: two placeholders and three arguments give "expected 2 arguments, got
  // 3".
  if (want != args.size()) return Status::Error(fmt::format("expected {} arguments, got {}", want, args.size()));
  ParamBinds binds(args);
  if (mysql_stmt_bind_param(st, binds.data()) != 0) return StmtFail(conn, st);
  if (mysql_stmt_execute(st) != 0) return StmtFail(conn, st);
  return {};
}

Result<StmtPtr> PrepareAndExecute(Connection& conn, std::string_view sql, const SqlArgs& args) {
  auto st = Prepare(conn, sql);
  if (!st.ok()) return st;
  if (Status s = BindAndExecute(conn, st.value().get(), args); !s.ok()) return Result<StmtPtr>::Fail(s);
  return st;
}

// Walks every result a statement such as CALL returns; the counts reported are those of the last
// one, and a result with rows counts zero affected rows.
Result<ExecResult> RunTextExec(Connection& conn, std::string_view sql) {
  using R = Result<ExecResult>;
  MYSQL* m = conn.handle();
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return R::Fail(conn.Fail());
  ExecResult out;
  for (;;) {
    if (mysql_field_count(m) > 0) {
      // Read the rows: an error raised while producing them arrives here.
      MYSQL_RES* res = mysql_store_result(m);
      if (res == nullptr) return R::Fail(conn.Fail());
      mysql_free_result(res);
      out.RowsAffected = 0;
    } else {
      out.RowsAffected = static_cast<int64_t>(mysql_affected_rows(m));
    }
    out.LastInsertId = static_cast<int64_t>(mysql_insert_id(m));
    // 0 means another result follows, negative means none, positive an error.
    int rc = mysql_next_result(m);
    if (rc > 0) return R::Fail(conn.Fail());
    if (rc < 0) break;
  }
  return {out, {}};
}

// The statement stays prepared on the connection after a clean run; after a
// failure it is closed, so a statement in an unknown state is never reused.
Result<ExecResult> RunPreparedExec(Connection& conn, std::string_view sql, const SqlArgs& args) {
  using R = Result<ExecResult>;
  // Taken out of the cache for this run; an early return closes it, and only a clean run puts it
  // back.
  StmtPtr st = conn.TakeStatement(sql);
  if (!st) {
    auto prepared = Prepare(conn, sql);
    if (!prepared.ok()) return R::Fail(prepared.status);
    st = std::move(prepared.value());
  }
  MYSQL_STMT* s = st.get();
  if (Status e = BindAndExecute(conn, s, args); !e.ok()) return R::Fail(e);
  ExecResult out;
  if (mysql_stmt_field_count(s) > 0) {
    if (mysql_stmt_store_result(s) != 0) return R::Fail(StmtFail(conn, s));
    mysql_stmt_free_result(s);
  } else {
    out.RowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(s));
  }
  out.LastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(s));
  if (Status d = DrainStmtResults(conn, s); !d.ok()) return R::Fail(d);
  conn.KeepStatement(sql, std::move(st));
  return {out, {}};
}

}  // namespace

// Text rows are streamed with mysql_use_result, so the cursor must be destroyed before anything
// else runs on the connection; the prepared path does not keep its statement.
Result<std::unique_ptr<ResultSet>> RunQuery(Connection& conn, std::string_view sql, const SqlArgs& args) {
  using R = Result<std::unique_ptr<ResultSet>>;
  if (args.empty()) {
    MYSQL* m = conn.handle();
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) return R::Fail(conn.Fail());
    MYSQL_RES* res = nullptr;
    if (mysql_field_count(m) > 0) {
      res = mysql_use_result(m);
      if (res == nullptr) return R::Fail(conn.Fail());
    }
    return {MakeTextResultSet(conn, res), {}};
  }
  auto st = PrepareAndExecute(conn, sql, args);
  if (!st.ok()) return R::Fail(st.status);
  return MakeStmtResultSet(conn, std::move(st.value()));
}

Result<ExecResult> RunExec(Connection& conn, std::string_view sql, const SqlArgs& args) {
  return args.empty() ? RunTextExec(conn, sql) : RunPreparedExec(conn, sql, args);
}

}  // namespace hav
