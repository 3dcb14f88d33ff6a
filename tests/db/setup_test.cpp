// Database start-up: the connection settings taken from the settings fields,
// SQLInit's once-only behaviour, and the fatal exit on a rejected configuration.
#include "db/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db_test_support.h"
#include "setting/settings.h"
#include "util/console.h"

namespace hav {
namespace {

TEST(MakeDbConfig, HostWithOptionalPort) {
  struct Case {
    const char* host;
    const char* want_host;
    unsigned want_port;
  } cases[] = {
      {"", "127.0.0.1", 3306},     {"db.example", "db.example", 3306}, {"10.0.0.5:3307", "10.0.0.5", 3307},
      {"[::1]:3308", "::1", 3308}, {"[fe80::1]", "fe80::1", 3306},     {"localhost:1", "localhost", 1},
  };
  for (const Case& c : cases) {
    auto cfg = MakeDbConfig("u", "p", c.host, "n");
    ASSERT_TRUE(cfg.ok()) << c.host << ": " << cfg.status.message();
    EXPECT_EQ(cfg.value().host, c.want_host);
    EXPECT_EQ(cfg.value().port, c.want_port) << c.host;
  }
}

TEST(MakeDbConfig, FieldsAreTakenAsTheyStand) {
  // Characters that would be syntax in a connection string stay data.
  auto cfg = MakeDbConfig("us@r:x", "p@ss/w:rd?tls=false", "h:3306", "db?charset=latin1");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg.value().user, "us@r:x");
  EXPECT_EQ(cfg.value().password, "p@ss/w:rd?tls=false");
  EXPECT_EQ(cfg.value().database, "db?charset=latin1");
}

TEST(MakeDbConfig, RefusesWhatCannotBeConnectedTo) {
  // Refused: an empty, non-numeric, zero, out-of-range or partly numeric port; an IPv6 address
  // without brackets; an unclosed bracket; and text after the closing bracket.
  for (const char* host : {"h:", "h:x", "h:0", "h:65536", "h:33o6", "::1", "[::1", "[::1]x"}) {
    EXPECT_FALSE(MakeDbConfig("u", "p", host, "n").ok()) << host;
  }
  // A user name of three bytes with a NUL in the middle is refused.
  EXPECT_FALSE(MakeDbConfig(std::string("u\0v", 3), "p", "h", "n").ok());
}

TEST(SQLInit, UnknownDriverOpensNothing) {
  FakeClock clock;
  DbHandles db;
  // The driver name is checked before anything is opened, so pool and cache stay null.
  EXPECT_EQ(SQLInit(db, "postgres", DbConfig{}, 200, 5, clock).message(), "sql: unknown driver \"postgres\"");
  EXPECT_FALSE(db.pool);
  EXPECT_FALSE(db.cache);
}

// Nothing listens on the port, yet set-up succeeds: the pool and cache exist, the cache stays
// empty, and the limits are 200 open, 5 idle and a five-second lifetime.
TEST(SQLInit, UnreachableServerDoesNotStopStartUp) {
  FakeClock clock;
  DbHandles db;
  Database settings;
  settings.Host = "127.0.0.1:" + std::to_string(testing::ClosedPort());
  ASSERT_TRUE(SetupStatus(settings, db, clock).ok());
  ASSERT_TRUE(db.pool && db.cache);
  EXPECT_EQ(db.cache->Size(), 0u);
  EXPECT_EQ(db.pool->limits().max_open, 200);
  EXPECT_EQ(db.pool->limits().max_idle, 5);
  EXPECT_EQ(db.pool->limits().max_lifetime, std::chrono::seconds(5));
  // A site's own idle limit reaches the pool; a negative one keeps none idle.
  for (auto [setting, idle] : {std::pair{30, 30}, std::pair{-1, 0}}) {
    DbHandles other;
    settings.MaxIdleConns = setting;
    ASSERT_TRUE(SetupStatus(settings, other, clock).ok());
    EXPECT_EQ(other.pool->limits().max_idle, idle);
    EXPECT_EQ(other.pool->limits().max_open, 200);
  }
  DbPool* pool = db.pool.get();
  ApiSqlCache* cache = db.cache.get();
  // The second call passes other limits and still returns ok, keeping the very same pool and cache
  // objects.
  EXPECT_TRUE(SQLInit(db, "mysql", DbConfig{}, 1, 1, clock).ok());  // a second call changes nothing
  EXPECT_EQ(db.pool.get(), pool);
  EXPECT_EQ(db.cache.get(), cache);
}

TEST(SQLInit, LoadsTheCacheFromTheServer) {
  HAV_REQUIRE_DB();
  testing::PrivateDatabase pdb;
  // The cache stores the row as sqlstr|params, so 'select 1' and 'a' become "select 1|a".
  pdb.Exec("insert into apisql values ('q', 'select 1', 'a', 1)");
  FakeClock clock;
  DbHandles db;
  ASSERT_TRUE(SQLInit(db, "mysql", pdb.config(), 200, 5, clock).ok());
  EXPECT_EQ(db.cache->Get("q"), "select 1|a");
}

TEST(Setup, RejectedConfigurationIsReturnedAfterOneFatalLine) {
  Database settings;
  settings.Host = "db:x";
  FakeClock clock;
  DbHandles db;
  Console err;
  EXPECT_FALSE(hav::Setup(settings, db, clock, err).ok());
  // Exactly one line goes out: a date-time stamp, then the configuration error. The pattern is
  // anchored at both ends with a single newline.
  EXPECT_THAT(err.Captured(),
              ::testing::ContainsRegex(
                  "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} invalid port in database host \"db:x\"\n$"));
  EXPECT_FALSE(db.pool);
}

}  // namespace
}  // namespace hav
