// The query and execute helpers against the private test server.
#include "db/query.h"

#include <gtest/gtest.h>

#include <mysql.h>
#include <mysqld_error.h>

#include <limits>
#include <thread>

#include "db/db_test_support.h"
#include "db/mysql_statement.h"
#include "util/local_time.h"

namespace hav {
namespace {

using testing::DbTest;

// Returns the string alternative, or the marker "<not text>" when the value is absent or holds
// another kind, so a mismatch shows up as a failed comparison rather than a throw from std::get.
std::string Text(const std::optional<ColumnValue>& v) {
  return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "<not text>";
}

class QueryTest : public DbTest {};

TEST_F(QueryTest, SemicolonIsRefusedBeforeReachingTheServer) {
  // The first text has no semicolon, so one is appended; the second already holds one inside a
  // quoted literal and is left alone. Both must be refused, so the check rejects any ';', quoted
  // or not.
  for (const char* sql : {"insert into commop (Cont) values ('a')", "insert into commop (Cont) values ('a;b')"}) {
    std::string with = std::string(sql) + (std::string(sql).find(';') == std::string::npos ? ";" : "");
    EXPECT_EQ(sql_->ExecQuerySqlx(with).status.message(), "can not have ;");
    EXPECT_EQ(sql_->QueryByListSqlx(with, 0, 1).status.message(), "can not have ;");
    // The transaction path must refuse too, and the Commit that follows still succeeds, so a
    // refusal leaves the transaction usable.
    auto tx = sql_->Begin();
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(sql_->ExecQueryT(with, {}, *tx.value()).status.message(), "can not have ;");
    EXPECT_TRUE(tx.value()->Commit().ok());
  }
  // A count of zero shows that neither text reached the server on any of the three paths.
  EXPECT_EQ(db_->Scalar("select count(*) from commop"), "0");
  EXPECT_EQ(out_.Captured(), "");  // a refusal is not an execution failure
}

TEST_F(QueryTest, RowListSendsSemicolonsToTheServer) {
  // The row-list helper has no local semicolon check: a lone trailing one passes, while two
  // statements fail on the server with its own message, printed once after "__error: ".
  auto r = sql_->QueryByListv2Sqlx("select 1 as a;", 0, 1);
  // The server takes a lone trailing semicolon in a prepared text.
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.value().rows.size(), 1u);
  auto bad = sql_->QueryByListv2Sqlx("select 1; select 2", 0, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status.message(), "can not have ;");
  EXPECT_EQ(out_.Captured(), "__error: " + bad.status.message() + "\n");
}

TEST_F(QueryTest, PageSizeZeroMeansThousandAndCountsAll) {
  for (int i = 0; i < 3; ++i) db_->Exec("insert into commop (Cont) values ('c" + std::to_string(i) + "')");
  // Page size 0 is read as 1000, and the count covers all three rows. Page 0 is reported as
  // pageNum 1, and 3 rows over 1000 per page give 1 page.
  auto r = sql_->QueryByListSqlx("select ID from commop", 0, 0);
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.value().pageSize, 1000);
  EXPECT_EQ(r.value().total, 3);
  EXPECT_EQ(r.value().rows.at("ID").size(), 3u);
  EXPECT_EQ(r.value().pages, 1.0);
  EXPECT_EQ(r.value().pageNum, 1.0);
  EXPECT_EQ(r.value().code, 0);
  EXPECT_EQ(r.value().message, "ok");
}

TEST_F(QueryTest, PageSizeOneRunsNoCountStatement) {
  // Two columns named x make a derived table invalid, so a count statement
  // around this text would fail.
  const char* sql = "select 1 as x, 2 as x";
  // With page size 2 the helper first wraps the text in a count, which fails on the duplicate
  // column. With size 1 no count runs, so the same text succeeds.
  ASSERT_FALSE(sql_->QueryByListSqlx(sql, 0, 2).ok());
  auto r = sql_->QueryByListSqlx(sql, 0, 1);
  ASSERT_TRUE(r.ok()) << r.status.message();
  ASSERT_EQ(r.value().rows.at("x").size(), 1u);
  // Both columns map to the key "x", so the row map keeps only one value, and that value is the
  // second column's.
  EXPECT_EQ(Text(r.value().rows.at("x")[0]), "2");  // the later column wins
  EXPECT_EQ(r.value().pageNum, 1.0);
}

TEST_F(QueryTest, PagesByOffsetAndReportsPageNumbers) {
  for (int i = 0; i < 25; ++i) db_->Exec("insert into commop (Cont) values ('c')");
  // The bound 0 matches all 25 rows, and total 25 shows the count statement got the argument too.
  // Page 2 of size 10 skips 20 rows, so IDs 21 to 25 come back. Pages is 25/10 rounded up to 3,
  // and pageNum is the page index plus one.
  auto page2 = sql_->QueryByListSqlx("select ID from commop where SendTimes = ? order by ID", 2, 10, {int64_t{0}});
  ASSERT_TRUE(page2.ok()) << page2.status.message();
  ASSERT_EQ(page2.value().rows.at("ID").size(), 5u);
  EXPECT_EQ(page2.value().rows.at("ID")[0], ColumnValue(int64_t{21}));
  EXPECT_EQ(page2.value().total, 25);
  EXPECT_EQ(page2.value().pages, 3.0);
  EXPECT_EQ(page2.value().pageNum, 3.0);
  // Page 3 starts at row 30, past the end, so the result is empty, yet total is still 25 and
  // pageNum is 4.
  auto page3 = sql_->QueryByListSqlx("select ID from commop order by ID", 3, 10);
  ASSERT_TRUE(page3.ok());
  EXPECT_TRUE(page3.value().rows.empty());
  EXPECT_EQ(page3.value().total, 25);
  EXPECT_EQ(page3.value().pageNum, 4.0);
}

TEST_F(QueryTest, ColumnNullInFirstRowIsLeftOut) {
  db_->Exec("insert into commop (Cont) values (NULL), ('x')");
  // Columns are taken from the first row, so "resultstr", NULL there, is left out entirely even
  // though row 2 holds 'x'.
  auto r = sql_->QueryByListSqlx("select Cont as resultstr, ID from commop order by ID", 0, 10);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().rows.contains("resultstr"));
  EXPECT_EQ(r.value().rows.at("ID").size(), 2u);

  // These two updates swap the values: row 1 gets 'y' and row 2 becomes NULL. The column is now
  // kept, and the later NULL stays as an empty optional.
  db_->Exec("update commop set Cont = NULL where Cont = 'x'");
  db_->Exec("update commop set Cont = 'y' where ID = 1");
  auto later_null = sql_->QueryByListSqlx("select Cont as resultstr, ID from commop order by ID", 0, 10);
  ASSERT_EQ(later_null.value().rows.at("resultstr").size(), 2u);
  EXPECT_EQ(Text(later_null.value().rows.at("resultstr")[0]), "y");
  EXPECT_FALSE(later_null.value().rows.at("resultstr")[1].has_value());
}

TEST_F(QueryTest, EmptyResults) {
  // No rows give total 0 and pages 0 rather than an error. The row-list call with page 7 and size
  // 9 is also simply empty.
  auto paged = sql_->QueryByListSqlx("select ID from commop", 0, 5);
  ASSERT_TRUE(paged.ok());
  EXPECT_TRUE(paged.value().rows.empty());
  EXPECT_EQ(paged.value().total, 0);
  EXPECT_EQ(paged.value().pages, 0.0);
  auto list = sql_->QueryByListv2Sqlx("select ID from commop", 7, 9);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list.value().rows.empty());
}

TEST_F(QueryTest, PendingCommandRoundTrip) {
  db_->Exec("insert into commop (Cont) values ('7E0605A40000')");
  auto r = sql_->QueryByListSqlx("SELECT  `Cont` as resultstr,ID  FROM `commop` ", 0, 1);
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(Text(r.value().rows.at("resultstr")[0]), "7E0605A40000");
  // The ID read back is bound unchanged through ArgFromColumn, so the update matches exactly the
  // one row just read.
  SqlArg id = ArgFromColumn(*r.value().rows.at("ID")[0]);
  auto upd = sql_->ExecQuerySqlx("update commop set `SendTimes`=`SendTimes` + 1 where id = ?", {id});
  ASSERT_TRUE(upd.ok()) << upd.status.message();
  EXPECT_EQ(upd.value().RowsAffected, 1);
  EXPECT_EQ(db_->Scalar("select SendTimes from commop"), "1");

  // A '%' bound as an argument is stored as given. LastInsertId reports the second row's key.
  auto ins = sql_->ExecQuerySqlx("insert into commop (Cont) values (?)", {std::string("100%")});
  ASSERT_TRUE(ins.ok());
  EXPECT_EQ(ins.value().LastInsertId, 2);
  EXPECT_EQ(db_->Scalar("select Cont from commop where ID = 2"), "100%");
}

TEST_F(QueryTest, WeightRoutineGetsTypedArguments) {
  // "XYZ-8" is a POSIX zone eight hours ahead of UTC. The routine logs the local wall time
  // 16:06:30 as given, along with the byte 200 and the double exactly.
  testing::UseZone("XYZ-8");
  Timestamp t = LocalTimestamp({2022, 10, 7, 16, 6, 30});
  auto r = sql_->ExecQuerySqlx("select ProcTimeWeight(?,?,?)", {uint8_t{200}, t, -123.4});
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(db_->Scalar("select concat_ws('|', addr, t, w) from weight_log"), "200|2022-10-07 16:06:30|-123.4");

  // A weight_fail row for address 200 makes the routine refuse. The server's message comes back as
  // the status, nothing is logged, and this helper prints nothing on failure.
  db_->Exec("insert into weight_fail (addr) values (200)");
  auto failed = sql_->ExecQuerySqlx("select ProcTimeWeight(?,?,?)", {uint8_t{200}, t, 1.0});
  EXPECT_EQ(failed.status.message(), "ProcTimeWeight refused");
  EXPECT_EQ(db_->Scalar("select count(*) from weight_log"), "1");
  EXPECT_EQ(out_.Captured(), "");
}

// Each argument kind reaches the server whole and comes back as it was sent:
// the binding differs on 32-bit hosts (unsigned long lengths and fraction
// field, one-byte reads of a wider buffer), so this also runs under qemu-arm.
TEST_F(QueryTest, EveryArgumentKindComesBackAsSent) {
  testing::UseZone("XYZ-8");
  // The text is over 300 bytes long, and the 2040 leap-day time carries a quarter second and lies
  // past what a signed 32-bit seconds count holds.
  const std::string long_text = std::string("称重\0x", 5) + std::string(300, 'y');
  const Timestamp t2040 = LocalTimestamp({2040, 2, 29, 12, 34, 56, 250'000'000});
  const std::pair<SqlArg, ColumnValue> cases[] = {
      {uint8_t{255}, int64_t{255}},
      {uint8_t{0x80}, int64_t{128}},
      {true, int64_t{1}},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
      {std::numeric_limits<uint64_t>::max(), std::string("18446744073709551615")},
      {-123.4, -123.4},
      {1e300, 1e300},
      {long_text, long_text},
      {std::string(), std::string()},
      {t2040, t2040},
  };
  for (const auto& [arg, want] : cases) {
    auto r = sql_->QueryByListv2Sqlx("select ? as v", 0, 1, {arg});
    ASSERT_TRUE(r.ok()) << r.status.message();
    ASSERT_EQ(r.value().rows.size(), 1u);
    // arg.index() names the argument's variant alternative, so a failure shows which kind went
    // wrong.
    EXPECT_EQ(r.value().rows[0].at("v"), want) << "argument kind " << arg.index();
  }
}

// RunExec keeps its prepared statement on the connection for the next call;
// one that failed is never run again, and only the newest few are kept.
TEST_F(QueryTest, ExecStatementStaysPreparedOnItsConnection) {
  auto conn = Connection::Open(db_->config(), clock_.Now());
  ASSERT_TRUE(conn.ok()) << conn.status.message();
  Connection& c = *conn.value();
  const std::string sql = "select ProcTimeWeight(?,?,?)";
  const Timestamp t = LocalTimestampAt(std::chrono::system_clock::now());
  // The lambda takes the statement out of the connection's cache and puts it straight back, so
  // checking for it leaves the cache as it was.
  auto kept = [&](const std::string& text) {
    StmtPtr st = c.TakeStatement(text);
    const bool found = st != nullptr;
    if (found) c.KeepStatement(text, std::move(st));
    return found;
  };

  for (double w : {1.5, 2.5}) ASSERT_TRUE(RunExec(c, sql, {uint8_t{7}, t, w}).ok());
  EXPECT_TRUE(kept(sql));
  db_->Exec("insert into weight_fail (w) values (3.5)");
  // The refused run drops its prepared statement, and the next run prepares it again. The refused
  // weight is never logged.
  EXPECT_EQ(RunExec(c, sql, {uint8_t{7}, t, 3.5}).status.message(), "ProcTimeWeight refused");
  EXPECT_FALSE(kept(sql));
  EXPECT_TRUE(RunExec(c, sql, {uint8_t{7}, t, 4.5}).ok());
  // A wrong argument count is rejected with this message. The statement is not kept, and nothing
  // is run: weight_log ends with only 1.5, 2.5, 4.5 and 5.5.
  EXPECT_EQ(RunExec(c, sql, {uint8_t{7}}).status.message(), "expected 3 arguments, got 1");
  EXPECT_FALSE(kept(sql));
  EXPECT_TRUE(RunExec(c, sql, {uint8_t{7}, t, 5.5}).ok());
  EXPECT_EQ(db_->Scalar("select group_concat(w order by id) from weight_log"), "1.5,2.5,4.5,5.5");

  // Only the weight statement is cached at this point. kKeptStatements new texts overflow the
  // cache, so the weight statement, the oldest, is evicted.
  for (size_t i = 0; i < Connection::kKeptStatements; ++i) {
    ASSERT_TRUE(RunExec(c, "select ? + " + std::to_string(i), {int64_t{1}}).ok());
  }
  EXPECT_FALSE(kept(sql));  // the oldest made room
  EXPECT_TRUE(kept("select ? + 0"));
  // The evicted text is prepared again on demand and still works, making five logged weights in
  // all.
  EXPECT_TRUE(RunExec(c, sql, {uint8_t{7}, t, 6.5}).ok());
  EXPECT_EQ(db_->Scalar("select count(*) from weight_log"), "5");
}

// Work made of many statements shows progress between them: the observer
// runs after every statement, on the caller's thread, failed ones included.
TEST_F(QueryTest, ObserverRunsAfterEveryStatement) {
  int statements = 0;
  const auto caller = std::this_thread::get_id();
  // The counter only rises when the observer runs on the test's own thread, so a call from another
  // thread would leave the totals short.
  sql_->OnStatement([&] { statements += std::this_thread::get_id() == caller; });
  auto tx = sql_->Begin();
  ASSERT_TRUE(tx.ok());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(
        sql_->ExecQueryT("insert into commop (Cont) values (?)", {SqlArg("c" + std::to_string(i))}, *tx.value()).ok());
  }
  EXPECT_TRUE(tx.value()->Commit().ok());
  // Three inserts and the Commit give 4, so Begin is not counted.
  EXPECT_EQ(statements, 4);
  EXPECT_TRUE(sql_->ExecQuerySqlx("delete from commop where Cont = ?", {SqlArg(std::string("c0"))}).ok());
  EXPECT_FALSE(sql_->ExecQuerySqlx("delete from no_such_table").ok());
  EXPECT_TRUE(sql_->QueryByListSqlx("select ID from commop", 0, 10).ok());  // a count, then the page
  EXPECT_TRUE(sql_->QueryByListv2Sqlx("select 1 as a", 0, 1).ok());
  // The delete, the failed delete, and the count plus page of QueryByListSqlx bring the total to
  // 8. That leaves two calls for the single row-list query.
  EXPECT_EQ(statements, 10);
}

TEST_F(QueryTest, KeyRoutineAnswersThroughRowList) {
  testing::UseZone("XYZ-8");
  Timestamp t = LocalTimestamp({2023, 1, 2, 3, 4, 5});
  const char* sql = "select ProcNewButton(0,?,?,?,?,?,?,?,?) as resultstr";
  SqlArgs args{uint8_t{5}, t, uint8_t{0xF1}, uint8_t{15}, 12.34, -0.5, uint8_t{13}, uint8_t{14}};
  // No button_reply row exists yet, so the routine returns NULL, and the row-list map leaves the
  // NULL column out rather than storing an empty value.
  auto none = sql_->QueryByListv2Sqlx(sql, 0, 1, args);
  ASSERT_TRUE(none.ok()) << none.status.message();
  ASSERT_EQ(none.value().rows.size(), 1u);
  EXPECT_FALSE(none.value().rows[0].contains("resultstr"));

  db_->Exec("insert into button_reply values (5, '7e0605f1aa00')");
  auto r = sql_->QueryByListv2Sqlx(sql, 0, 1, args);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().rows[0].at("resultstr"), ColumnValue(std::string("7e0605f1aa00")));
  // The byte 0xF1 is logged as 241, and each typed argument lands in its own column in order.
  EXPECT_EQ(db_->Scalar("select concat_ws('|', x, addr, t, code, b15, v1, v2, b13, b14) from button_log limit 1"),
            "0|5|2023-01-02 03:04:05|241|15|12.34|-0.5|13|14");
}

TEST_F(QueryTest, RowListRollsBackAndReportsAFailureWhileFetching) {
  db_->Exec("insert into weight_fail (w) values (2)");
  // The first row is stored by the routine, the second fails after the
  // result's columns were sent: the error arrives while fetching.
  auto r = sql_->QueryByListv2Sqlx("select ProcTimeWeight(?, now(), w) as r from (select 1 as w union all select 2) s",
                                   0, 1, {uint8_t{1}});
  // The failure arrives mid-fetch, after the first row was already stored by the routine. It is
  // still reported and printed, and the empty weight_log shows that row was rolled back.
  EXPECT_EQ(r.status.message(), "ProcTimeWeight refused");
  EXPECT_EQ(out_.Captured(), "__error: ProcTimeWeight refused\n");
  EXPECT_EQ(db_->Scalar("select count(*) from weight_log"), "0");
}

TEST_F(QueryTest, TransactionsEndInCommitOrRollback) {
  db_->Exec("insert into weight_fail (addr) values (9)");
  {
    auto tx = sql_->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(sql_->ExecQueryT("insert into commop (Cont) values (?)", {std::string("a")}, *tx.value()).ok());
    auto bad = sql_->ExecQueryT("select ProcTimeWeight(?, now(), 1)", {uint8_t{9}}, *tx.value());
    EXPECT_EQ(bad.status.message(), "ProcTimeWeight refused");
    EXPECT_TRUE(tx.value()->Rollback().ok());
    // Once a transaction has ended, Commit fails, and so does any further statement. That
    // statement's failure prints the second "exe" line checked below.
    EXPECT_FALSE(tx.value()->Commit().ok());  // already ended
    EXPECT_FALSE(sql_->ExecQueryT("select 1", {}, *tx.value()).ok());
  }
  {
    auto tx = sql_->Begin();
    ASSERT_TRUE(sql_->ExecQueryT("insert into commop (Cont) values ('dropped')", {}, *tx.value()).ok());
  }  // destroyed without an end: rolled back
  {
    auto tx = sql_->Begin();
    // The delete matches no row and still succeeds.
    ASSERT_TRUE(sql_->ExecQueryT("delete from `commop` where `Cont`= ?", {std::string("x")}, *tx.value()).ok());
    ASSERT_TRUE(sql_->ExecQueryT("insert into commop (Cont) values ('kept')", {}, *tx.value()).ok());
    EXPECT_TRUE(tx.value()->Commit().ok());
  }
  EXPECT_EQ(db_->Scalar("select group_concat(Cont) from commop"), "kept");
  EXPECT_EQ(out_.Captured(), "exe ProcTimeWeight refused\nexe transaction has already been committed or rolled back\n");
  // Equal open and idle counts mean none of the three transactions kept its connection out of the
  // pool.
  EXPECT_EQ(pool_->stats().open, pool_->stats().idle);  // every connection handed back
}

TEST_F(QueryTest, BeginFailurePrintsBothLines) {
  DbConfig cfg = db_->config();
  // A closed port makes Begin fail. The row-list helper prints "GetT error" and then "__error",
  // both with the same message.
  cfg.port = testing::ClosedPort();
  Repool(cfg);
  auto r = sql_->QueryByListv2Sqlx("select 1", 0, 1);
  ASSERT_FALSE(r.ok());
  const std::string& e = r.status.message();
  EXPECT_EQ(out_.Captured(), "GetT error: " + e + "\n__error: " + e + "\n");
  EXPECT_FALSE(sql_->ExecQuerySqlx("select 1").ok());
  EXPECT_FALSE(sql_->QueryByListSqlx("select 1", 0, 5).ok());
}

// A transaction the server undid as a whole runs again on a new connection
// and is stored once; any other failure is not run again.
TEST_F(QueryTest, TransactionUndoneByTheServerRunsAgain) {
  enum class Fault { kNone, kDeadlockOnce, kDeadlockAlways, kLinkCutOnce, kDuplicateKey };
  struct Case {
    Fault fault;
    int runs;
    const char* rows;
    bool ok;
  } cases[] = {
      {Fault::kNone, 1, "1", true},
      {Fault::kDeadlockOnce, 2, "1", true},
      {Fault::kDeadlockAlways, SqlHelpers::kAttempts, "0", false},
      {Fault::kLinkCutOnce, 2, "1", true},
      {Fault::kDuplicateKey, 1, "0", false},
  };
  // MyISAM tables do not take part in transactions, so the connection id written here survives the
  // rollback and can be read from outside.
  db_->Exec("create table link_ids (id bigint) engine=MyISAM");
  for (const Case& c : cases) {
    db_->Exec("delete from commop");
    int runs = 0;
    // The body runs again only for a deadlock or a cut link. A deadlock on every run stops after
    // kAttempts runs with nothing stored, and a duplicate key fails after one run. Each retry
    // starts with the earlier run's insert undone, so at most one row remains.
    Status s = sql_->InTransaction([&](Transaction& tx) {
      ++runs;
      auto r = sql_->ExecQueryT("insert into commop (Cont) values (?)", {SqlArg(std::string("x"))}, tx);
      if (!r.ok()) return r.status;
      const bool first = runs == 1;
      switch (c.fault) {
        case Fault::kNone: break;
        case Fault::kDeadlockOnce:
          if (first) return Status::Error("Deadlock found when trying to get lock", ER_LOCK_DEADLOCK);
          break;
        case Fault::kDeadlockAlways: return Status::Error("Deadlock found when trying to get lock", ER_LOCK_DEADLOCK);
        case Fault::kLinkCutOnce:
          if (first) {
            // A table outside the transaction tells the admin which link to cut.
            auto id = sql_->ExecQueryT("insert into link_ids values (connection_id())", {}, tx);
            if (!id.ok()) return id.status;
            // Killing the transaction's own connection mid-body makes the next statement fail. The
            // retry must then run on a new connection.
            db_->Exec("KILL " + db_->Scalar("select max(id) from link_ids"));
          }
          break;
        case Fault::kDuplicateKey:
          return sql_->ExecQueryT("insert into commop (ID, Cont) values (1, 'a'), (1, 'b')", {}, tx).status;
      }
      return sql_->ExecQueryT("select 1", {}, tx).status;
    });
    EXPECT_EQ(s.ok(), c.ok) << static_cast<int>(c.fault) << ": " << s.message();
    EXPECT_EQ(runs, c.runs) << static_cast<int>(c.fault);
    EXPECT_EQ(db_->Scalar("select count(*) from commop"), c.rows) << static_cast<int>(c.fault);
    // None of these outcomes, success or failure, leaves the commit in doubt.
    EXPECT_FALSE(SqlHelpers::CommitOutcomeUnknown(s));
  }
}

// The key report's call: a function that fails its first run with a
// deadlock (the error comes with its row) is run again and answers.
TEST_F(QueryTest, RowListUndoneByTheServerRunsAgain) {
  // flaky_runs is MyISAM, so its counter keeps the first, undone call. The final n of 2 proves the
  // function ran exactly twice.
  db_->Exec("create table flaky_runs (n int) engine=MyISAM");
  db_->Exec("insert into flaky_runs values (0)");
  db_->Exec(
      "CREATE FUNCTION flaky() RETURNS INT BEGIN UPDATE flaky_runs SET n = n + 1; "
      "IF (SELECT n FROM flaky_runs) = 1 THEN SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, "
      "MESSAGE_TEXT = 'Deadlock found when trying to get lock; try restarting transaction'; END IF; RETURN 7; END");
  auto r = sql_->QueryByListv2Sqlx("select cast(flaky() as char) as v", 0, 1);
  ASSERT_TRUE(r.ok()) << r.status.message();
  ASSERT_EQ(r.value().rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(r.value().rows.front().at("v")), "7");
  EXPECT_EQ(db_->Scalar("select n from flaky_runs"), "2");
  // The failed first attempt is still printed, even though the retry then succeeds.
  EXPECT_EQ(out_.Captured(), "__error: Deadlock found when trying to get lock; try restarting transaction\n");
}

}  // namespace
}  // namespace hav
