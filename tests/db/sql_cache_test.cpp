// ApiSqlCache expiry and purge on a FakeClock, and SetCacheSql's loading rules
// against the test server.
#include "db/sql_cache.h"

#include <gtest/gtest.h>

#include "db/db_test_support.h"

namespace hav {
namespace {

using namespace std::chrono_literals;

// a is set at 0 and b at 9 minutes. At 10 minutes a is expired: Get no longer returns it, but Size
// still counts it until DeleteExpired.
TEST(ApiSqlCache, EntriesExpireAfterTenMinutesAndArePurged) {
  FakeClock clock;
  ApiSqlCache cache(clock);
  cache.Set("a", "select 1|");
  clock.Advance(9min);
  cache.Set("b", "select 2|");
  EXPECT_EQ(cache.Get("a"), "select 1|");
  clock.Advance(1min);
  EXPECT_EQ(cache.Get("a"), std::nullopt);  // expired, though not yet purged
  EXPECT_EQ(cache.Size(), 2u);
  cache.DeleteExpired();
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(cache.Get("b"), "select 2|");
  // At 10 minutes the replacement makes b last until 20, so it is still there at 19.
  cache.Set("b", "select 3|");  // replacing renews the expiry
  clock.Advance(9min);
  EXPECT_EQ(cache.Get("b"), "select 3|");
}

TEST(ApiSqlCache, CleanupThreadPurgesOnItsOwn) {
  FakeClock clock;
  // The last argument is the purge interval. The loop below waits up to about two seconds for the
  // thread to empty the cache.
  ApiSqlCache cache(clock, ApiSqlCache::kDefaultExpiry, 2ms);
  cache.Set("a", "x");
  clock.Advance(10min);
  for (int i = 0; i < 2000 && cache.Size() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(cache.Size(), 0u);
}

class SetCacheSqlTest : public testing::DbTest {};

TEST_F(SetCacheSqlTest, LoadsEnabledRowsByTheirRules) {
  // ENABLE 1 or 2 loads a row; 0, -1 or NULL does not. A NULL name becomes the empty key, a NULL
  // params gives "select 1|", and a NULL sqlstr gives "" with no params.
  db_->Exec(
      "insert into apisql (sqlname, sqlstr, params, ENABLE) values "
      "('plain', 'select 1', NULL, 1), (NULL, 'select 2', 'p', 1), ('nostr', NULL, 'p', 2),"
      "('off', 's', 'p', 0), ('neg', 's', 'p', -1), ('nul', 's', 'p', NULL),"
      "('dup', 'first', '', 1), ('dup', 'second', 'q', 1)");
  FakeClock clock;
  ApiSqlCache cache(clock);
  cache.Set("kept", "already here");
  SetCacheSql(*pool_, cache);
  EXPECT_EQ(cache.Get("plain"), "select 1|");
  EXPECT_EQ(cache.Get(""), "select 2|p");
  EXPECT_EQ(cache.Get("nostr"), "");
  // Of the two dup rows the cache ends with the second, and entries already present survive. The
  // total of five is plain, the empty key, nostr, dup and kept.
  EXPECT_EQ(cache.Get("dup"), "second|q");
  EXPECT_EQ(cache.Get("kept"), "already here");
  for (const char* k : {"off", "neg", "nul"}) EXPECT_EQ(cache.Get(k), std::nullopt) << k;
  EXPECT_EQ(cache.Size(), 5u);
}

TEST_F(SetCacheSqlTest, MissingOrEmptyTableLeavesTheCacheEmptySilently) {
  FakeClock clock;
  ApiSqlCache cache(clock);
  SetCacheSql(*pool_, cache);
  EXPECT_EQ(cache.Size(), 0u);
  db_->Exec("drop table apisql");
  SetCacheSql(*pool_, cache);
  EXPECT_EQ(cache.Size(), 0u);
  // Neither the empty table nor the dropped one writes anything to the console.
  EXPECT_EQ(out_.Captured(), "");
}

}  // namespace
}  // namespace hav
