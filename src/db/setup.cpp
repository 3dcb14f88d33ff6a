/*
 * Builds the process-wide pool and statement cache from the [database] settings: SQLInit creates
 * each only when it is absent, and SetupStatus supplies the address, TLS keys and connection
 * limits.
 */
#include "db/setup.h"

#include <algorithm>

#include "setting/settings.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/time_format.h"

namespace hav {

Status SQLInit(DbHandles& db, std::string_view driver, const DbConfig& cfg, int maxOpen, int maxIdle, Clock& clock) {
  if (!db.pool) {
    if (driver != "mysql") return Status::Error("sql: unknown driver \"" + std::string(driver) + "\"");
    DbPoolLimits limits;
    limits.max_open = maxOpen;
    limits.max_idle = maxIdle;
    // The five-second max_lifetime is fixed here, not taken from the settings.
    limits.max_lifetime = std::chrono::seconds(5);
    db.pool = std::make_unique<DbPool>(cfg, clock, limits, db.on_server_move);
  }
  if (!db.cache) {
    db.cache = std::make_unique<ApiSqlCache>(clock);
    // The load runs only when this call created the cache, so a pool made earlier with the cache
    // still missing gets its load now.
    SetCacheSql(*db.pool, *db.cache);
  }
  return {};
}

DbTls DbTlsOf(const Database& settings) {
  return DbTls{settings.UseTLS, settings.CaFile, settings.CertFile, settings.KeyFile};
}

Status SetupStatus(const Database& settings, DbHandles& db, Clock& clock) {
  auto cfg = MakeDbConfig(settings.User, settings.Password, settings.Host, settings.Name);
  if (!cfg.ok()) return cfg.status;
  cfg.value().tls = DbTlsOf(settings);
  // At most 200 open connections; a negative MaxIdleConns is taken as 0.
  return SQLInit(db, "mysql", cfg.value(), 200, std::max(settings.MaxIdleConns, 0), clock);
}

Status Setup(const Database& settings, DbHandles& db, Clock& clock, Console& err) {
  Status s = SetupStatus(settings, db, clock);
  if (!s.ok()) err.Write(LogTime(clock.WallNow()) + " " + s.message() + "\n");
  return s;
}

}  // namespace hav
