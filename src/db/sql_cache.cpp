/*
 * Keeps named statement texts in a map guarded by a read-write lock, with a background thread that
 * wakes every interval to drop expired entries until the destructor tells it to stop. SetCacheSql
 * runs kLoadApiSql once and stores each row's sqlstr under its sqlname.
 */
#include "db/sql_cache.h"

#include "db/db_pool.h"
#include "db/mysql_statement.h"
#include "db/row_convert.h"

namespace hav {

ApiSqlCache::ApiSqlCache(Clock& clock, Clock::Duration expiry, std::chrono::milliseconds cleanup_interval)
    : clock_(clock), expiry_(expiry) {
  cleaner_ = std::thread([this, cleanup_interval] { CleanupLoop(cleanup_interval); });
}

ApiSqlCache::~ApiSqlCache() {
  {
    std::lock_guard lock(stop_mu_);
    // stop_ is set under stop_mu_ so the clean-up thread cannot miss the wake-up between testing
    // its predicate and waiting.
    stop_ = true;
  }
  stop_cv_.notify_all();
  cleaner_.join();
}

// The interval is a pacing wait, not a time rule: expiry itself is decided on
// the injected clock, so tests drive it with FakeClock and a short interval.
void ApiSqlCache::CleanupLoop(std::chrono::milliseconds interval) {
  std::unique_lock lock(stop_mu_);
  while (!stop_cv_.wait_for(lock, interval, [this] { return stop_; })) {
    // stop_mu_ is released during the sweep, so the destructor can set stop_ while DeleteExpired
    // holds mu_.
    lock.unlock();
    DeleteExpired();
    lock.lock();
  }
}

void ApiSqlCache::Set(const std::string& key, std::string value) {
  Clock::TimePoint expires = clock_.Now() + expiry_;
  std::unique_lock lock(mu_);
  items_.insert_or_assign(key, Entry{std::move(value), expires});
}

std::optional<std::string> ApiSqlCache::Get(const std::string& key) const {
  Clock::TimePoint now = clock_.Now();
  std::shared_lock lock(mu_);
  auto it = items_.find(key);
  // An entry lapses at its expiry instant: stored at t with a 10-minute expiry, it is not returned
  // by a Get at exactly t + 10 minutes.
  if (it == items_.end() || now >= it->second.expires) return std::nullopt;
  return it->second.value;
}

size_t ApiSqlCache::Size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

void ApiSqlCache::DeleteExpired() {
  Clock::TimePoint now = clock_.Now();
  std::unique_lock lock(mu_);
  std::erase_if(items_, [now](const auto& kv) { return now >= kv.second.expires; });
}

void SetCacheSql(DbPool& pool, ApiSqlCache& cache) {
  std::vector<RowTextMap> rows;
  {
    auto conn = pool.Acquire();
    if (!conn.ok()) return;
    auto rs = RunQuery(*conn.value(), kLoadApiSql, {});
    if (!rs.ok()) return;
    auto converted = rows2Strings(*rs.value());
    if (!converted.ok()) return;
    rows = std::move(converted.value());
  }
  // A later row with the same sqlname replaces the earlier one.
  for (RowTextMap& row : rows) cache.Set(row["sqlname"], std::move(row["sqlstr"]));
}

}  // namespace hav
