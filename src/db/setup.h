// Database start-up: opens the process-wide pool and statement cache once, on
// the main thread, before any task starts. The service calls DbLibraryInit()
// first, then Setup(); `check` and tests call SQLInit / SetupStatus directly.
#pragma once

#include <memory>
#include <string_view>

#include "db/db_pool.h"
#include "db/sql_cache.h"
#include "util/status.h"

namespace hav {

class Clock;
class Console;
struct Database;

// The two process-wide handles; null until SQLInit has created them, then
// never replaced. Passed by reference to whoever needs the database.
struct DbHandles {
  std::unique_ptr<DbPool> pool;
  std::unique_ptr<ApiSqlCache> cache;
  // Given to the pool SQLInit creates, so that a move to another server
  // during the first load (the first server down at start-up) is told too.
  ServerMoveNote on_server_move;
};

// Creates the pool when it is null (driver must be "mysql"; no server contact)
// and the cache when it is null, then loads the cache from apisql. A call that
// finds both present does nothing. An unreachable server is not an error here.
Status SQLInit(DbHandles& db, std::string_view driver, const DbConfig& cfg, int maxOpen, int maxIdle, Clock& clock);

// The [database] TLS keys as the pool takes them.
DbTls DbTlsOf(const Database& settings);

// Setup without the error line: the error that would end start-up, if any.
Status SetupStatus(const Database& settings, DbHandles& db, Clock& clock);

// Start-up as the service does it: on a rejected configuration writes
// "YYYY/MM/DD hh:mm:ss <error>" to `err` and returns the error (the service
// then ends with status 1).
Status Setup(const Database& settings, DbHandles& db, Clock& clock, Console& err);

}  // namespace hav
