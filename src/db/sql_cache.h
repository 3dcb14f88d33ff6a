// ApiSqlCache: the in-memory map of named statement texts loaded from table
// apisql at start-up (SetCacheSql). Entries expire 10 minutes after they were
// stored; a clean-up thread removes expired ones every 10 seconds. Expiry is
// measured on the injected Clock. Thread-safe (read-write lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "util/clock.h"

namespace hav {

class DbPool;

class ApiSqlCache {
 public:
  static constexpr std::chrono::minutes kDefaultExpiry{10};
  static constexpr std::chrono::seconds kCleanupInterval{10};

  // Starts the clean-up thread; it stops when the cache is destroyed.
  explicit ApiSqlCache(Clock& clock, Clock::Duration expiry = kDefaultExpiry,
                       std::chrono::milliseconds cleanup_interval = kCleanupInterval);
  ~ApiSqlCache();
  ApiSqlCache(const ApiSqlCache&) = delete;
  ApiSqlCache& operator=(const ApiSqlCache&) = delete;

  // Stores or replaces an entry with the default expiry.
  void Set(const std::string& key, std::string value);
  // The value while the entry has not expired.
  std::optional<std::string> Get(const std::string& key) const;
  // Entries held, expired ones not yet removed included.
  size_t Size() const;
  // Removes expired entries (what the clean-up thread does every interval).
  void DeleteExpired();

 private:
  struct Entry {
    std::string value;
    Clock::TimePoint expires;
  };
  void CleanupLoop(std::chrono::milliseconds interval);

  Clock& clock_;
  const Clock::Duration expiry_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> items_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread cleaner_;
};

// The statement that loads the cache.
inline constexpr std::string_view kLoadApiSql =
    "SELECT sqlname, CONCAT(sqlstr,'|',IFNULL(params,'')) AS sqlstr FROM apisql WHERE ENABLE>0 ";

// Loads the enabled rows of apisql into the cache, adding or replacing
// entries (never removing). Any failure leaves the cache as it was, silently.
void SetCacheSql(DbPool& pool, ApiSqlCache& cache);

}  // namespace hav
