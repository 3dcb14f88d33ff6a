// Several database servers in Host: how the list is read, and how new
// connections move to the next server while one cannot be reached and come
// back to the first, against the private test server, loopback proxies and
// listeners that refuse.
#include <gtest/gtest.h>

#include <mysqld_error.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "db/db_pool.h"
#include "db/db_test_support.h"
#include "db/mysql_statement.h"

namespace hav {
namespace {

using namespace std::chrono_literals;
using Notes = std::vector<std::pair<std::string, bool>>;

}  // namespace

void PrintTo(const DbServer& s, std::ostream* os) { *os << s.Address(); }

namespace {

TEST(ServerList, ReadsEveryForm) {
  struct Case {
    const char* host;
    std::vector<std::string> want;  // addresses, first server first
  } cases[] = {
      {"", {"127.0.0.1:3306"}},
      {"db.example", {"db.example:3306"}},
      {"a:3307,b", {"a:3307", "b:3306"}},
      {"a , \tb:1", {"a:3306", "b:1"}},
      {"[::1]:3308,[fe80::1],10.0.0.5:3309", {"[::1]:3308", "[fe80::1]:3306", "10.0.0.5:3309"}},
      {"a,b,c,d", {"a:3306", "b:3306", "c:3306", "d:3306"}},
  };
  for (const Case& c : cases) {
    auto cfg = MakeDbConfig("u", "p", c.host, "n");
    ASSERT_TRUE(cfg.ok()) << c.host << ": " << cfg.status.message();
    std::vector<std::string> got;
    for (const DbServer& s : cfg.value().Servers()) got.push_back(s.Address());
    EXPECT_EQ(got, c.want) << c.host;
  }
  // The first server stays in host/port, where a single server always was.
  auto cfg = MakeDbConfig("u", "p", "[::1]:3308, b", "n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg.value().host, "::1");
  EXPECT_EQ(cfg.value().port, 3308u);
  EXPECT_EQ(cfg.value().fallbacks, (std::vector<DbServer>{DbServer{"b", 3306}}));
}

TEST(ServerList, RefusesWhatItWouldHaveToGuess) {
  struct Case {
    const char* host;
    const char* error;
  } cases[] = {
      {"a,", "empty server in database host \"a,\""},
      {",a", "empty server in database host \",a\""},
      {"a, ,b", "empty server in database host \"a, ,b\""},
      {",", "empty server in database host \",\""},
      {"a,b:x", "invalid port in database host \"b:x\""},
      {"a, b:70000", "invalid port in database host \"b:70000\""},
      {"a,::1", "invalid database host \"::1\""},
      {"a,[::1", "invalid database host \"[::1\""},
      {"a:3306,a", "database host \"a:3306,a\" lists a:3306 twice"},
      {"127.0.0.1, b, [::1], :3306", "database host \"127.0.0.1, b, [::1], :3306\" lists 127.0.0.1:3306 twice"},
  };
  for (const Case& c : cases) {
    auto cfg = MakeDbConfig("u", "p", c.host, "n");
    EXPECT_FALSE(cfg.ok()) << c.host;
    EXPECT_EQ(cfg.status.message(), c.error);
  }
}

// Returns once a proxy in Cut mode has closed its links: a new connection
// to it is closed at once.
void WaitUntilCut(unsigned port) {
  for (int i = 0; i < 400; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char byte;
    bool closed = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::recv(fd, &byte, 1, 0) == 0;
    ::close(fd);
    if (closed) return;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "the proxy did not cut its links";
}

class FailoverTest : public testing::DbTest {
 protected:
  // A pool over `first`, then the test server (or `second` on loopback);
  // the records it tells.
  std::unique_ptr<DbPool> PoolWithFirst(unsigned first_port, DbTimeouts timeouts = {}, unsigned second_port = 0) {
    DbConfig cfg = db_->config();
    real_ = second_port ? DbServer{"127.0.0.1", second_port} : DbServer{cfg.host, cfg.port};
    first_ = DbServer{"127.0.0.1", first_port};
    cfg.host = first_.host;
    cfg.port = first_.port;
    cfg.fallbacks = {real_};
    cfg.timeouts = timeouts;
    return std::make_unique<DbPool>(cfg, clock_, DbPoolLimits{}, [this](const std::string& text, bool away) {
      std::lock_guard lock(mu_);
      notes_.emplace_back(text, away);
    });
  }
  Notes notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  std::string Away() const { return "database: " + first_.Address() + " unreachable, now using " + real_.Address(); }
  std::string Back() const { return "database: " + first_.Address() + " answers again, back from " + real_.Address(); }

  DbServer first_, real_;
  std::mutex mu_;
  Notes notes_;
};

// A new connection each time (the earlier ones are held), so that each
// Acquire shows where new connections go.
DbServer OpenAnother(DbPool& pool, std::vector<PooledConn>& held) {
  auto c = pool.Acquire();
  if (!c.ok()) return DbServer{"error: " + c.status.message(), 0};
  auto rs = RunQuery(*c.value(), "select 1", {});
  EXPECT_TRUE(rs.ok()) << rs.status.message();
  DbServer s = c.value()->server();
  held.push_back(std::move(c.value()));
  return s;
}

TEST_F(FailoverTest, MovesToTheNextServerAndBackToTheFirstOnceItsHoldOffIsOver) {
  testing::TcpProxy proxy(db_->config().host, db_->config().port);
  proxy.Cut();
  WaitUntilCut(proxy.port());
  auto pool = PoolWithFirst(proxy.port());
  EXPECT_EQ(pool->ServerInUse(), first_.Address());
  std::vector<PooledConn> held;

  EXPECT_EQ(OpenAnother(*pool, held), real_);
  EXPECT_EQ(notes(), (Notes{{Away(), true}}));
  EXPECT_EQ(pool->ServerInUse(), real_.Address());

  proxy.Forward();
  clock_.Advance(4999ms);
  EXPECT_EQ(OpenAnother(*pool, held), real_) << "the first is not asked during its hold-off";
  clock_.Advance(1ms);
  EXPECT_EQ(OpenAnother(*pool, held), first_);
  EXPECT_EQ(OpenAnother(*pool, held), first_);
  EXPECT_EQ(notes(), (Notes{{Away(), true}, {Back(), false}})) << "one record per move";
  EXPECT_EQ(pool->ServerInUse(), first_.Address());

  proxy.Cut();  // and away again
  WaitUntilCut(proxy.port());
  EXPECT_EQ(OpenAnother(*pool, held), real_);
  ASSERT_EQ(notes().size(), 3u);
  EXPECT_EQ(notes().back(), (std::pair{Away(), true}));
}

// A connect that set out to the second server during the first's hold-off
// and ends after the first has answered again is no move: the record of
// the return stays the last word.
TEST_F(FailoverTest, LateConnectToTheSecondIsNoMove) {
  testing::TcpProxy proxy(db_->config().host, db_->config().port);
  proxy.Cut();
  WaitUntilCut(proxy.port());
  testing::TcpProxy slow_second(db_->config().host, db_->config().port);
  auto pool = PoolWithFirst(proxy.port(), {}, slow_second.port());
  std::vector<PooledConn> held;
  ASSERT_EQ(OpenAnother(*pool, held), real_);  // the first held off from here on
  slow_second.Freeze();
  std::vector<PooledConn> theirs;
  auto late = std::async(std::launch::async, [&] { return OpenAnother(*pool, theirs); });
  for (int i = 0; i < 400 && pool->stats().open < 2; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);  // from its slot to the silent greeting: microseconds
  proxy.Forward();
  clock_.Advance(5s);
  EXPECT_EQ(OpenAnother(*pool, held), first_);
  slow_second.Forward();
  EXPECT_EQ(late.get(), real_);
  const Notes n = notes();
  ASSERT_GE(n.size(), 2u);
  EXPECT_EQ(n.back(), (std::pair{Back(), false})) << n.size() << " records";
  EXPECT_EQ(pool->ServerInUse(), first_.Address());
}

// Two servers that cannot be reached: the connect fails with the last one's
// error, and until a hold-off ends, later connects fail at once with it.
TEST_F(FailoverTest, EveryServerHeldOffFailsAtOnceWithTheLastError) {
  testing::ScriptedServer closing("");
  DbConfig cfg = db_->config();
  cfg.host = "127.0.0.1";
  cfg.port = closing.port();
  cfg.fallbacks = {DbServer{"127.0.0.1", testing::ClosedPort()}};
  Repool(cfg);
  auto first = pool_->Acquire();
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.status.message().find("Can't connect"), std::string::npos) << first.status.message();
  auto again = pool_->Acquire();
  EXPECT_EQ(again.status.message(), first.status.message());
  EXPECT_EQ(closing.accepted(), 1);
  EXPECT_EQ(pool_->stats().open, 0);
  EXPECT_EQ(pool_->ServerInUse(), "127.0.0.1:" + std::to_string(closing.port()));
  clock_.Advance(5s);
  EXPECT_FALSE(pool_->Acquire().ok());
  EXPECT_EQ(closing.accepted(), 2);
}

// A server that answers with a refusal is up: the connect fails with its
// answer, it is not held off, and new connections stay with it.
TEST_F(FailoverTest, RefusalIsTheAnswerAndMovesNothing) {
  for (auto [err, text] : {std::pair{ER_CON_COUNT_ERROR, "Too many connections"},
                           std::pair{ER_ACCESS_DENIED_ERROR, "Access denied for user"}}) {
    testing::ScriptedServer refusing(testing::ScriptedServer::ErrorPacket(static_cast<uint16_t>(err), text));
    auto pool = PoolWithFirst(refusing.port());
    for (int attempt = 1; attempt <= 2; ++attempt) {
      auto c = pool->Acquire();
      ASSERT_FALSE(c.ok()) << text;
      EXPECT_EQ(c.status.message(), text);
      EXPECT_EQ(refusing.accepted(), attempt) << text;
    }
    EXPECT_TRUE(notes().empty());
    EXPECT_EQ(pool->ServerInUse(), first_.Address());
  }
}

// The first server dies with idle connections in the pool: none of them is
// handed out; the call goes to the next server.
TEST_F(FailoverTest, IdleConnectionsToADeadServerAreNotReused) {
  testing::TcpProxy proxy(db_->config().host, db_->config().port);
  auto pool = PoolWithFirst(proxy.port());
  {
    std::vector<PooledConn> held;
    EXPECT_EQ(OpenAnother(*pool, held), first_);
    EXPECT_EQ(OpenAnother(*pool, held), first_);
  }
  EXPECT_EQ(pool->stats().idle, 2);
  proxy.Cut();
  WaitUntilCut(proxy.port());
  std::vector<PooledConn> held;
  EXPECT_EQ(OpenAnother(*pool, held), real_);
  EXPECT_EQ(pool->stats().open, 1);
  EXPECT_EQ(notes(), (Notes{{Away(), true}}));
}

// A host that drops off the network closes nothing: its idle connections
// look alive. Once a connect finds it unreachable they go too, instead of
// holding the next call for the read time-out.
TEST_F(FailoverTest, IdleConnectionsGoWhenTheirServerIsFoundUnreachable) {
  testing::TcpProxy proxy(db_->config().host, db_->config().port);
  auto pool = PoolWithFirst(proxy.port(), DbTimeouts{1s, 1s, 1s, 5000ms});
  std::vector<PooledConn> held;
  ASSERT_EQ(OpenAnother(*pool, held), first_);
  proxy.Freeze();
  // A connect sets out to the silent host while the earlier connection is
  // still in use; it is handed back (idle, and alive to all appearances)
  // while that connect waits out its time-out.
  std::vector<PooledConn> theirs;  // kept: only the silent host's connection may be idle
  auto opening = std::async(std::launch::async, [&] { return OpenAnother(*pool, theirs); });
  for (int i = 0; i < 400 && pool->stats().open < 2; ++i) std::this_thread::sleep_for(5ms);
  held.clear();
  EXPECT_EQ(pool->stats().idle, 1);
  EXPECT_EQ(opening.get(), real_);
  EXPECT_EQ(OpenAnother(*pool, held), real_) << "the idle connection to the silent host was handed out";
}

// A cluster node that is not ready for work (joining, or cut off from its
// cluster) accepts logins and refuses statements: new connections go to the
// next server for the hold-off instead of meeting the same refusal.
TEST_F(FailoverTest, ServerNotReadyForWorkIsHeldOffLikeAnUnreachableOne) {
  db_->Exec(
      "CREATE FUNCTION not_ready() RETURNS INT BEGIN SIGNAL SQLSTATE '08S01' SET MYSQL_ERRNO = 1047, "
      "MESSAGE_TEXT = 'WSREP has not yet prepared node for application use'; RETURN 0; END");
  testing::TcpProxy proxy(db_->config().host, db_->config().port);
  auto pool = PoolWithFirst(proxy.port());
  {
    auto c = pool->Acquire();
    ASSERT_TRUE(c.ok()) << c.status.message();
    ASSERT_EQ(c.value()->server(), first_);
    auto rs = RunExec(*c.value(), "select not_ready()", {});
    ASSERT_FALSE(rs.ok());
    EXPECT_EQ(rs.status.code(), ER_UNKNOWN_COM_ERROR);
  }
  std::vector<PooledConn> held;
  EXPECT_EQ(OpenAnother(*pool, held), real_);
  EXPECT_EQ(notes(), (Notes{{Away(), true}}));
  clock_.Advance(5s);
  EXPECT_EQ(OpenAnother(*pool, held), first_);
}

}  // namespace
}  // namespace hav
