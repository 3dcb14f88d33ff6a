// Calls per second of the weight routine through ExecQuerySqlx (pool, prepared
// statement per call) beside a minimal loop straight on Connector/C with one
// connection and one prepared statement per caller.
// Needs the private test server: eval "$(scripts/test-db.sh env)".
// Rows written are tagged with address 250 and removed at the end.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "db/db_pool.h"
#include "db/query.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/local_time.h"

namespace hav {
namespace {

constexpr uint8_t kBenchAddr = 250;
constexpr const char* kSql = "select ProcTimeWeight(?,?,?)";

// Builds the server settings from the environment. Without HAV_DB_HOST there is no server and
// every benchmark skips. The other variables fall back to empty strings, and a config that
// MakeDbConfig rejects also yields nullopt.
std::optional<DbConfig> Server() {
  const char* host = std::getenv("HAV_DB_HOST");
  if (host == nullptr) return std::nullopt;
  auto env = [](const char* n) {
    const char* v = std::getenv(n);
    return std::string(v ? v : "");
  };
  auto cfg = MakeDbConfig(env("HAV_DB_USER"), env("HAV_DB_PASSWORD"), host, env("HAV_DB_NAME"));
  return cfg.ok() ? std::optional<DbConfig>(cfg.value()) : std::nullopt;
}

// Members are built in declaration order: clock exists before pool takes it, and pool and out
// exist before sql binds to them. The destructor removes the benchmark's rows through the same
// helper when the static is destroyed at exit.
struct Shared {
  SystemClock clock;
  Console out;
  DbPool pool;
  SqlHelpers sql{pool, out};
  explicit Shared(const DbConfig& cfg) : pool(cfg, clock) {}
  ~Shared() { sql.ExecQuerySqlx("delete from weight_log where addr = ?", {kBenchAddr}); }
};

Shared* GetShared() {
  // A function-local static is initialised only once, even when eight benchmark threads arrive
  // together, so they all share one pool. A null result is kept as well, so later calls skip
  // without trying again.
  static std::unique_ptr<Shared> shared = [] {
    DbLibraryInit();
    auto cfg = Server();
    return cfg ? std::make_unique<Shared>(*cfg) : nullptr;
  }();
  return shared.get();
}

void BM_ExecQuerySqlx(benchmark::State& state) {
  Shared* s = GetShared();
  if (s == nullptr) {
    state.SkipWithError("HAV_DB_HOST is not set");
    return;
  }
  for (auto _ : state) {
    // Arguments are rebuilt on every iteration so that each call carries the current local time.
    SqlArgs args{kBenchAddr, LocalTimestampAt(std::chrono::system_clock::now()), 12.5};
    auto r = s->sql.ExecQuerySqlx(kSql, args);
    if (!r.ok()) {
      state.SkipWithError(r.status.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time is used because the calls mostly wait on the server, and CPU time would not count that
// wait.
BENCHMARK(BM_ExecQuerySqlx)->Threads(1)->Threads(8)->UseRealTime();

// The same call with nothing but the client library: connection and statement
// kept for the whole run.
void BM_RawConnectorC(benchmark::State& state) {
  auto cfg = Server();
  if (!cfg) {
    state.SkipWithError("HAV_DB_HOST is not set");
    return;
  }
  DbLibraryInit();
  // Each thread that runs this function opens its own connection and statement, so the
  // eight-thread run has eight of each.
  MYSQL* m = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8");
  if (!mysql_real_connect(m, cfg->host.c_str(), cfg->user.c_str(), cfg->password.c_str(), cfg->database.c_str(),
                          cfg->port, nullptr, 0)) {
    state.SkipWithError(mysql_error(m));
    mysql_close(m);
    return;
  }
  MYSQL_STMT* st = mysql_stmt_init(m);
  mysql_stmt_prepare(st, kSql, std::strlen(kSql));
  // The bind array keeps the addresses of these locals, so they must outlive the statement. The
  // loop only rewrites t in place, and every execute reads the current values.
  unsigned char addr = kBenchAddr;
  MYSQL_TIME t{};
  double w = 12.5;
  MYSQL_BIND b[3]{};
  b[0].buffer_type = MYSQL_TYPE_TINY;
  b[0].buffer = &addr;
  b[0].is_unsigned = 1;
  b[1].buffer_type = MYSQL_TYPE_DATETIME;
  b[1].buffer = &t;
  b[2].buffer_type = MYSQL_TYPE_DOUBLE;
  b[2].buffer = &w;
  mysql_stmt_bind_param(st, b);
  for (auto _ : state) {
    CivilTime c = ToLocalCivil(LocalTimestampAt(std::chrono::system_clock::now()));
    t.year = static_cast<unsigned>(c.year);
    t.month = static_cast<unsigned>(c.month);
    t.day = static_cast<unsigned>(c.day);
    t.hour = static_cast<unsigned>(c.hour);
    t.minute = static_cast<unsigned>(c.minute);
    t.second = static_cast<unsigned>(c.second);
    t.time_type = MYSQL_TIMESTAMP_DATETIME;
    // The result must be stored and freed before the statement runs again. A failure stops the run
    // with the client library's message.
    if (mysql_stmt_execute(st) != 0 || mysql_stmt_store_result(st) != 0) {
      state.SkipWithError(mysql_stmt_error(st));
      break;
    }
    mysql_stmt_free_result(st);
  }
  mysql_stmt_close(st);
  mysql_close(m);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawConnectorC)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace hav
