// DbPool against the private test server: limits, lifetime, waiting callers,
// connection settings, and a server that hangs or goes away mid-run.
#include "db/db_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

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
  auto rows = rows2Strings(*rs.value);
  auto cols = rs.value->Columns();
  return rows.ok() && !rows.value.empty() ? rows.value[0][cols.value[0]] : "";
}

std::string ThreadId(DbPool& pool) {
  auto c = pool.Acquire();
  return c.ok() ? Scalar(*c.value, "select connection_id()") : "error: " + c.status.message();
}

class PoolTest : public DbTest {};

TEST_F(PoolTest, KeepsAtMostMaxIdleOpen) {
  Repool(db_->config(), DbPoolLimits{10, 2, 5s});
  {
    std::vector<PooledConn> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::move(pool_->Acquire().value));
    EXPECT_EQ(pool_->stats().open, 4);
  }
  EXPECT_EQ(pool_->stats().open, 2);
  EXPECT_EQ(pool_->stats().idle, 2);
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
  EXPECT_EQ(Scalar(*held.value, "select connection_id()"), second);
  held.value.Return();
  EXPECT_EQ(pool_->stats().open, 0);
}

TEST_F(PoolTest, CallerWaitsWhileAllConnectionsAreBusy) {
  Repool(db_->config(), DbPoolLimits{2, 5, 5s});
  auto a = pool_->Acquire();
  auto b = pool_->Acquire();
  auto waiter = std::async(std::launch::async, [&] { return ThreadId(*pool_); });
  while (pool_->stats().waiting == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool_->stats().open, 2);
  std::string a_id = Scalar(*a.value, "select connection_id()");
  a.value.Return();
  EXPECT_EQ(waiter.get(), a_id);
}

TEST_F(PoolTest, ConnectionSpeaksUtf8OverTcpWithoutReconnect) {
  DbConfig cfg = db_->config();
  auto local = MakeDbConfig(cfg.user, cfg.password, "localhost:" + std::to_string(cfg.port), cfg.database);
  ASSERT_TRUE(local.ok());
  Repool(local.value);
  auto c = pool_->Acquire();
  ASSERT_TRUE(c.ok()) << c.status.message();
  EXPECT_EQ(Scalar(*c.value, "select concat_ws(',', @@character_set_client, @@character_set_results)"),
            "utf8mb3,utf8mb3");
  EXPECT_EQ(Scalar(*c.value, "select '称重'"), "称重");
  std::string id = Scalar(*c.value, "select connection_id()");
  db_->Exec("KILL " + id);
  std::string after = Scalar(*c.value, "select 1");
  EXPECT_TRUE(after.starts_with("error: ")) << after;  // no silent reconnect
  EXPECT_TRUE(c.value->broken());
  c.value.Return();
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

}  // namespace
}  // namespace hav
