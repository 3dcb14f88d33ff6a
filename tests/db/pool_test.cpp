// DbPool against the private test server: limits, lifetime, waiting callers,
// connection settings, and a server that hangs or goes away mid-run.
#include "db/db_pool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <mysqld_error.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "db/db_test_support.h"
#include "db/mysql_statement.h"
#include "db/row_convert.h"

namespace hav {
namespace {

using namespace std::chrono_literals;
using testing::DbTest;

// First column of the first row as text.
std::string Scalar(Connection& c, const std::string& sql) {
  auto rs = RunQuery(c, sql, {});
  if (!rs.ok()) return "error: " + rs.status.message();
  auto rows = rows2Strings(*rs.value());
  auto cols = rs.value()->Columns();
  return rows.ok() && !rows.value().empty() ? rows.value()[0][cols.value()[0]] : "";
}

std::string ThreadId(DbPool& pool) {
  auto c = pool.Acquire();
  return c.ok() ? Scalar(*c.value(), "select connection_id()") : "error: " + c.status.message();
}

// A function of the test's own database that takes `s` seconds to answer.
void CreateSlowFunction(testing::PrivateDatabase& db) {
  db.Exec("CREATE FUNCTION slow_answer(s DOUBLE) RETURNS INT NOT DETERMINISTIC BEGIN DO SLEEP(s); RETURN 7; END");
}

class PoolTest : public DbTest {};

TEST_F(PoolTest, KeepsAtMostMaxIdleOpen) {
  Repool(db_->config(), DbPoolLimits{10, 2, 5s});
  {
    std::vector<PooledConn> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::move(pool_->Acquire().value()));
    EXPECT_EQ(pool_->stats().open, 4);
  }
  EXPECT_EQ(pool_->stats().open, 2);
  EXPECT_EQ(pool_->stats().idle, 2);
}

// The stop of the service: idle connections leave with a goodbye (the
// server counts no aborted client), one in use stays until handed back.
TEST_F(PoolTest, CloseIdleSaysGoodbyeOnEachIdleConnection) {
  Repool(db_->config(), DbPoolLimits{10, 3, 5s});
  auto aborted = [&] {
    return db_->Scalar(
        "select variable_value from information_schema.global_status "
        "where variable_name = 'ABORTED_CLIENTS'");
  };
  const std::string aborted_before = aborted();
  std::vector<std::string> ids;
  {
    std::vector<PooledConn> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::move(pool_->Acquire().value()));
      ids.push_back(Scalar(*held.back(), "select connection_id()"));
    }
  }
  auto busy = pool_->Acquire();
  ASSERT_EQ(pool_->stats().idle, 2);  // one of the three idle ones is busy again
  pool_->CloseIdle();
  EXPECT_EQ(pool_->stats().open, 1);
  EXPECT_EQ(pool_->stats().idle, 0);
  const std::string listed =
      "select count(*) from information_schema.processlist where id in (" + ids[0] + "," + ids[1] + "," + ids[2] + ")";
  for (int i = 0; i < 200 && db_->Scalar(listed) != "1"; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(db_->Scalar(listed), "1");
  EXPECT_EQ(aborted(), aborted_before);
  EXPECT_EQ(Scalar(*busy.value(), "select 1"), "1");
  busy.value().Return();
  EXPECT_EQ(pool_->stats().idle, 1);
}

TEST_F(PoolTest, ConnectionsAreNotReusedPastTheirLifetime) {
  std::string first = ThreadId(*pool_);
  clock_.Advance(4900ms);
  EXPECT_EQ(ThreadId(*pool_), first);
  clock_.Advance(100ms);
  std::string second = ThreadId(*pool_);
  EXPECT_NE(second, first);
  EXPECT_EQ(pool_->stats().open, 1);

  // One in use when its time runs out is closed on hand-back, not before.
  auto held = pool_->Acquire();
  clock_.Advance(6s);
  EXPECT_EQ(Scalar(*held.value(), "select connection_id()"), second);
  held.value().Return();
  EXPECT_EQ(pool_->stats().open, 0);
}

TEST_F(PoolTest, CallerWaitsWhileAllConnectionsAreBusy) {
  Repool(db_->config(), DbPoolLimits{2, 5, 5s});
  auto a = pool_->Acquire();
  auto b = pool_->Acquire();
  auto waiter = std::async(std::launch::async, [&] { return ThreadId(*pool_); });
  while (pool_->stats().waiting == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool_->stats().open, 2);
  std::string a_id = Scalar(*a.value(), "select connection_id()");
  a.value().Return();
  EXPECT_EQ(waiter.get(), a_id);
}

TEST_F(PoolTest, ConnectionSpeaksUtf8OverTcpWithoutReconnect) {
  DbConfig cfg = db_->config();
  auto local = MakeDbConfig(cfg.user, cfg.password, "localhost:" + std::to_string(cfg.port), cfg.database);
  ASSERT_TRUE(local.ok());
  Repool(local.value());
  auto c = pool_->Acquire();
  ASSERT_TRUE(c.ok()) << c.status.message();
  EXPECT_EQ(Scalar(*c.value(), "select concat_ws(',', @@character_set_client, @@character_set_results)"),
            "utf8mb3,utf8mb3");
  EXPECT_EQ(Scalar(*c.value(), "select '称重'"), "称重");
  std::string id = Scalar(*c.value(), "select connection_id()");
  db_->Exec("KILL " + id);
  std::string after = Scalar(*c.value(), "select 1");
  EXPECT_TRUE(after.starts_with("error: ")) << after;  // no silent reconnect
  EXPECT_TRUE(c.value()->broken());
  c.value().Return();
  EXPECT_EQ(pool_->stats().open, 0);
  EXPECT_NE(ThreadId(*pool_), id);
}

TEST_F(PoolTest, IdleConnectionClosedByTheServerIsReplaced) {
  std::string id = ThreadId(*pool_);
  db_->Exec("KILL " + id);
  for (int i = 0; i < 200 && db_->Scalar("select count(*) from information_schema.processlist where id = " + id) != "0";
       ++i) {
    std::this_thread::sleep_for(5ms);
  }
  std::string next = ThreadId(*pool_);
  EXPECT_FALSE(next.starts_with("error")) << next;
  EXPECT_NE(next, id);
}

TEST_F(PoolTest, RejectedLoginIsAnErrorOfTheStatement) {
  DbConfig cfg = db_->config();
  cfg.password += "x";
  Repool(cfg);
  auto r = sql_->ExecQuerySqlx("select 1");
  EXPECT_NE(r.status.message().find("Access denied"), std::string::npos) << r.status.message();
}

// The server stops answering mid-run: statements fail within the time-outs
// instead of hanging, and once it answers again a fresh connection works.
TEST_F(PoolTest, HungServerGivesErrorsWithinTheTimeouts) {
  testing::TcpProxy proxy(db_->config().host, db_->config().port);
  DbConfig cfg = db_->config();
  cfg.port = proxy.port();
  cfg.timeouts = DbTimeouts{1s, 1s, 1s, 5000ms};
  Repool(cfg);
  ASSERT_TRUE(sql_->ExecQuerySqlx("select ProcTimeWeight(?, now(), 1)", {uint8_t{1}}).ok());

  proxy.Freeze();
  auto started = std::chrono::steady_clock::now();
  auto lost = sql_->ExecQuerySqlx("select ProcTimeWeight(?, now(), 2)", {uint8_t{1}});
  EXPECT_FALSE(lost.ok());
  auto fresh = sql_->ExecQuerySqlx("select 1");  // a new connection meets the hung server too
  EXPECT_FALSE(fresh.ok());
  auto held_off = sql_->QueryByListSqlx("select 1", 0, 5);  // fails at once, same error
  EXPECT_EQ(held_off.status.message(), fresh.status.message());
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_LT(elapsed, 10s) << "each failure is bounded by a 1 s time-out";
  EXPECT_EQ(pool_->stats().open, 0);

  proxy.Forward();
  EXPECT_FALSE(sql_->ExecQuerySqlx("select 1").ok());  // still held off
  clock_.Advance(5s);
  auto back = sql_->ExecQuerySqlx("select ProcTimeWeight(?, now(), 3)", {uint8_t{1}});
  EXPECT_TRUE(back.ok()) << back.status.message();
  EXPECT_EQ(db_->Scalar("select group_concat(w order by id) from weight_log"), "1,3");
}

// A slow but working server is waited for: the production time-outs let a
// call of several seconds complete (frame dispatch's 30-second rule, not the
// client, decides about the reply), and the connection stays usable.
TEST_F(PoolTest, SlowServerCallCompletesWithTheServiceTimeouts) {
  EXPECT_GT(db_->config().timeouts.read, 30s);  // past frame dispatch's limit
  CreateSlowFunction(*db_);
  auto started = std::chrono::steady_clock::now();
  auto r = sql_->QueryByListv2Sqlx("select slow_answer(?) as v", 0, 1, {8.0});
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 8s);
  ASSERT_EQ(r.value().rows.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(r.value().rows[0].at("v")), 7);
  EXPECT_EQ(pool_->stats().idle, 1) << "the connection went back to the pool";
}

// A server that takes longer than the read time-out counts as hung: the call
// fails at the time-out and its connection is discarded. The server itself
// answered the connect, so the next call is not held off.
TEST_F(PoolTest, CallPastTheReadTimeoutFailsAndDiscardsItsConnection) {
  CreateSlowFunction(*db_);
  DbConfig cfg = db_->config();
  cfg.timeouts.read = 1s;
  Repool(cfg);
  auto started = std::chrono::steady_clock::now();
  auto r = sql_->ExecQuerySqlx("select slow_answer(?)", {3.0});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status.message().find("Lost connection"), std::string::npos) << r.status.message();
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(pool_->stats().open, 0);
  auto next = sql_->ExecQuerySqlx("select slow_answer(?)", {0.0});
  EXPECT_TRUE(next.ok()) << next.status.message();
}

// Only a server that cannot be reached starts the connect hold-off; a server
// that answers with a refusal is asked again by the next call.
TEST_F(PoolTest, OnlyAnUnreachableServerIsHeldOff) {
  struct Case {
    const char* what;
    std::string greeting;
    bool held_off;
  };
  const Case cases[] = {
      {"too many connections", testing::ScriptedServer::ErrorPacket(ER_CON_COUNT_ERROR, "Too many connections"), false},
      {"host blocked", testing::ScriptedServer::ErrorPacket(ER_HOST_IS_BLOCKED, "Host is blocked"), false},
      {"link closed before the greeting", "", true},
  };
  for (const Case& c : cases) {
    testing::ScriptedServer server(c.greeting);
    DbConfig cfg = db_->config();
    cfg.port = server.port();
    Repool(cfg);
    auto first = sql_->ExecQuerySqlx("select 1");
    auto second = sql_->ExecQuerySqlx("select 1");
    ASSERT_FALSE(first.ok()) << c.what;
    EXPECT_EQ(second.status.message(), first.status.message()) << c.what;
    EXPECT_EQ(server.accepted(), c.held_off ? 1 : 2) << c.what << ": " << first.status.message();
  }
}

TEST_F(PoolTest, CutLinkFailsFastAndRecovers) {
  testing::TcpProxy proxy(db_->config().host, db_->config().port);
  DbConfig cfg = db_->config();
  cfg.port = proxy.port();
  Repool(cfg);
  ASSERT_TRUE(sql_->ExecQuerySqlx("select 1").ok());
  EXPECT_EQ(pool_->stats().idle, 1);
  proxy.Cut();
  auto started = std::chrono::steady_clock::now();
  auto r = sql_->ExecQuerySqlx("select 1");
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "refused links need no time-out";
  proxy.Forward();
  clock_.Advance(5s);
  EXPECT_TRUE(sql_->ExecQuerySqlx("select 1").ok());
}

// Thirty callers at once take turns on the connections the pool keeps
// instead of opening one each (and closing all but five of them again).
TEST_F(PoolTest, BurstOfCallersSharesTheKeptConnections) {
  Repool(db_->config(), DbPoolLimits{200, 5, 5s});
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 30; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        auto c = pool_->Acquire();
        if (!c.ok() || Scalar(*c.value(), "select 1") != "1") ++failures;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Five, and a few more when a turn took longer than the wait.
  EXPECT_LT(pool_->stats().opened, 20u);
  EXPECT_LE(pool_->stats().idle, 5);
}

// Callers stuck behind slow calls on every kept connection still get one of
// their own after the short wait.
TEST_F(PoolTest, CallersBehindSlowCallsOpenAnotherAfterTheWait) {
  Repool(db_->config(), DbPoolLimits{200, 5, 5s, 20ms});
  std::vector<PooledConn> slow;
  for (int i = 0; i < 5; ++i) slow.push_back(std::move(pool_->Acquire().value()));
  auto other = pool_->Acquire();
  ASSERT_TRUE(other.ok()) << other.status.message();
  EXPECT_EQ(Scalar(*other.value(), "select 1"), "1");
  EXPECT_EQ(pool_->stats().opened, 6u);
  other.value().Return();
  // Handed back, it is kept for the next caller rather than closed.
  EXPECT_EQ(pool_->stats().idle, 1);
  EXPECT_EQ(ThreadId(*pool_).rfind("error", 0), std::string::npos);
  EXPECT_EQ(pool_->stats().opened, 6u);
}

TEST(DbFailureTest, ClassifiesWhatAnErrorSaysAboutTheWork) {
  struct Case {
    int err;
    DbFailure want;
  } cases[] = {
      {ER_LOCK_DEADLOCK, DbFailure::kNotRun},        // deadlock, or a cluster's certification conflict
      {ER_UNKNOWN_COM_ERROR, DbFailure::kNotRun},    // cluster node not ready
      {2013, DbFailure::kLinkLost},                  // lost connection during query
      {2006, DbFailure::kLinkLost},                  // server has gone away
      {ER_CONNECTION_KILLED, DbFailure::kLinkLost},  // node leaving
      {ER_SERVER_SHUTDOWN, DbFailure::kLinkLost},
      {ER_DUP_ENTRY, DbFailure::kOther},
      {ER_LOCK_WAIT_TIMEOUT, DbFailure::kOther},  // only the statement was undone
      {ER_SIGNAL_EXCEPTION, DbFailure::kOther},
      {0, DbFailure::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyFailure(c.err), c.want) << c.err;
}

}  // namespace
}  // namespace hav
