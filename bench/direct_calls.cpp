// bench_direct_calls: the weight routine called straight on MariaDB
// Connector/C, as the baseline that bench/e2e_bench.sh sets the service's
// stored weight reports against. Each caller thread keeps one connection and
// stores "reports" the way the service's report database does: START
// TRANSACTION, "select ProcTimeWeight(?,?,?)" once per record (1 to 3 records
// per report, like the terminal simulator), COMMIT.
//   bench_direct_calls --threads 30 --seconds 20 [--prepare-per-call] [--reconnect-share X]
// --reconnect-share X opens a new connection for that share of the reports
// (1: every report), to price the service's connection turnover on its own.
// --pool runs every report on a connection borrowed from one shared pool with
// the service's connection policy: at most --max-open (200) open, --max-idle
// (5) kept idle, none reused --lifetime-ms (5000) after it was opened; the most
// recently returned idle connection is taken first and keeps its prepared
// statement, as in the service. The JSON then counts the connections opened.
// Server and account from HAV_DB_HOST ("host:port"), HAV_DB_USER,
// HAV_DB_PASSWORD, HAV_DB_NAME. Prints one JSON line with the counts.
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kSql = "select ProcTimeWeight(?,?,?)";

struct Options {
  int threads = 30;
  double seconds = 20;
  bool prepare_per_call = false;  // as the service: prepare, execute, close per record
  double reconnect_share = 0;     // of the reports, run on a new connection
  bool pool = false;              // borrow a connection per report from a shared pool
  int max_open = 200, max_idle = 5;
  int lifetime_ms = 5000;
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user, password, database;
};

struct Counts {
  std::atomic<uint64_t> reports{0}, records{0}, errors{0}, connects{0};
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--threads") {
      const char* v = next();
      if (!v || (o.threads = std::atoi(v)) < 1) return false;
    } else if (a == "--seconds") {
      const char* v = next();
      if (!v || (o.seconds = std::atof(v)) <= 0) return false;
    } else if (a == "--prepare-per-call") {
      o.prepare_per_call = true;
    } else if (a == "--pool") {
      o.pool = true;
    } else if (a == "--max-open" || a == "--max-idle" || a == "--lifetime-ms") {
      const char* v = next();
      int& field = a == "--max-open" ? o.max_open : a == "--max-idle" ? o.max_idle : o.lifetime_ms;
      if (!v || (field = std::atoi(v)) < (a == "--max-open" ? 1 : 0)) return false;
    } else if (a == "--reconnect-share") {
      const char* v = next();
      if (!v || (o.reconnect_share = std::atof(v)) < 0 || o.reconnect_share > 1) return false;
    } else {
      return false;
    }
  }
  std::string host = Env("HAV_DB_HOST");
  if (host.empty()) return false;
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    o.port = static_cast<unsigned>(std::atoi(host.c_str() + colon + 1));
    host.resize(colon);
  }
  o.host = host;
  o.user = Env("HAV_DB_USER");
  o.password = Env("HAV_DB_PASSWORD");
  o.database = Env("HAV_DB_NAME");
  return true;
}

// The same client options as the service's pool connections.
MYSQL* Connect(const Options& o) {
  MYSQL* m = mysql_init(nullptr);
  if (!m) return nullptr;
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  my_bool reconnect = 0;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8");
  if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.database.c_str(), o.port, nullptr,
                          0)) {
    std::fprintf(stderr, "connect: %s\n", mysql_error(m));
    mysql_close(m);
    return nullptr;
  }
  return m;
}

MYSQL_STMT* PrepareOn(MYSQL* m) {
  MYSQL_STMT* st = mysql_stmt_init(m);
  if (st && mysql_stmt_prepare(st, kSql, std::strlen(kSql)) == 0) return st;
  if (st) mysql_stmt_close(st);
  return nullptr;
}

// A connection of the shared pool with its kept statement.
struct PoolConn {
  MYSQL* m = nullptr;
  MYSQL_STMT* st = nullptr;
  std::chrono::steady_clock::time_point opened;
  ~PoolConn() {
    if (st) mysql_stmt_close(st);
    if (m) mysql_close(m);
  }
};

// The service's pool policy in a few lines: LIFO idle list, a cap on open
// connections (callers wait), a cap on idle ones and a lifetime after which a
// connection is closed instead of being reused. Closing happens outside the lock.
class Pool {
 public:
  Pool(const Options& o, Counts& c) : o_(o), c_(c) {}

  std::unique_ptr<PoolConn> Acquire() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!idle_.empty()) {
        std::unique_ptr<PoolConn> c = std::move(idle_.back());
        idle_.pop_back();
        if (!Expired(*c)) return c;
        --open_;
        lock.unlock();
        c.reset();
        lock.lock();
      }
      if (open_ < o_.max_open) break;
      freed_.wait(lock, [&] { return open_ < o_.max_open || !idle_.empty(); });
    }
    ++open_;
    lock.unlock();
    auto c = std::make_unique<PoolConn>();
    c->opened = std::chrono::steady_clock::now();
    c->m = Connect(o_);
    if (c->m) c->st = PrepareOn(c->m);
    if (!c->st) {
      c.reset();
      Forget();
      return nullptr;
    }
    c_.connects++;
    return c;
  }

  void Release(std::unique_ptr<PoolConn> c, bool broken) {
    {
      std::lock_guard lock(mu_);
      if (!broken && !Expired(*c) && static_cast<int>(idle_.size()) < o_.max_idle) {
        idle_.push_back(std::move(c));
        freed_.notify_one();
        return;
      }
    }
    c.reset();
    Forget();
  }

  // Closes the idle connections (before the client library ends).
  void CloseIdle() { idle_.clear(); }

 private:
  bool Expired(const PoolConn& c) const {
    return std::chrono::steady_clock::now() - c.opened >= std::chrono::milliseconds(o_.lifetime_ms);
  }
  void Forget() {
    std::lock_guard lock(mu_);
    --open_;
    freed_.notify_one();
  }

  const Options& o_;
  Counts& c_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<PoolConn>> idle_;
  int open_ = 0;
};

// One caller: its own connection (or one per report, or one borrowed from the
// shared pool per report) and statement.
class Caller {
 public:
  Caller(const Options& o, Counts& c, unsigned seed, Pool* pool = nullptr) : o_(o), c_(c), pool_(pool), rng_(seed) {
    b_[0].buffer_type = MYSQL_TYPE_TINY;
    b_[0].buffer = &addr_;
    b_[0].is_unsigned = 1;
    b_[1].buffer_type = MYSQL_TYPE_DATETIME;
    b_[1].buffer = &t_;
    b_[2].buffer_type = MYSQL_TYPE_DOUBLE;
    b_[2].buffer = &w_;
  }
  ~Caller() { Disconnect(); }

  void Run(std::chrono::steady_clock::time_point end) {
    if (pool_) return RunPooled(end);
    while (std::chrono::steady_clock::now() < end) {
      if (!m_ && !Reconnect()) {
        c_.errors++;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      const int records = 1 + static_cast<int>(rng_() % 3);
      if (Report(records)) {
        c_.reports++;
        c_.records += static_cast<uint64_t>(records);
      } else {
        c_.errors++;
        Disconnect();
      }
      if (o_.reconnect_share > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < o_.reconnect_share) {
        Disconnect();
      }
    }
  }

 private:
  void RunPooled(std::chrono::steady_clock::time_point end) {
    while (std::chrono::steady_clock::now() < end) {
      std::unique_ptr<PoolConn> c = pool_->Acquire();
      if (!c) {
        c_.errors++;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      m_ = c->m;
      st_ = c->st;
      const int records = 1 + static_cast<int>(rng_() % 3);
      const bool ok = mysql_stmt_bind_param(st_, b_) == 0 && Report(records);
      if (ok) {
        c_.reports++;
        c_.records += static_cast<uint64_t>(records);
      } else {
        c_.errors++;
      }
      m_ = nullptr;
      st_ = nullptr;
      pool_->Release(std::move(c), !ok);
    }
  }

  bool Reconnect() {
    m_ = Connect(o_);
    if (!m_) return false;
    c_.connects++;
    if (o_.prepare_per_call) return true;
    st_ = Prepare();
    return st_ != nullptr;
  }
  void Disconnect() {
    if (st_) mysql_stmt_close(st_);
    st_ = nullptr;
    if (m_) mysql_close(m_);
    m_ = nullptr;
  }
  MYSQL_STMT* Prepare() {
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (st && mysql_stmt_prepare(st, kSql, std::strlen(kSql)) == 0 && mysql_stmt_bind_param(st, b_) == 0) return st;
    if (st) mysql_stmt_close(st);
    return nullptr;
  }
  bool Text(const char* sql) { return mysql_real_query(m_, sql, std::strlen(sql)) == 0; }

  bool Call(int i, int records) {
    MYSQL_STMT* st = o_.prepare_per_call ? Prepare() : st_;
    if (!st) return false;
    std::time_t when = std::time(nullptr) - (records - 1 - i);
    std::tm tm{};
    localtime_r(&when, &tm);
    t_ = MYSQL_TIME{};
    t_.year = static_cast<unsigned>(tm.tm_year + 1900);
    t_.month = static_cast<unsigned>(tm.tm_mon + 1);
    t_.day = static_cast<unsigned>(tm.tm_mday);
    t_.hour = static_cast<unsigned>(tm.tm_hour);
    t_.minute = static_cast<unsigned>(tm.tm_min);
    t_.second = static_cast<unsigned>(tm.tm_sec);
    t_.time_type = MYSQL_TIMESTAMP_DATETIME;
    w_ = static_cast<double>(rng_() % 10000) / 10.0;
    bool ok = mysql_stmt_execute(st) == 0 && mysql_stmt_store_result(st) == 0;
    if (ok) mysql_stmt_free_result(st);
    if (o_.prepare_per_call) mysql_stmt_close(st);
    return ok;
  }

  bool Report(int records) {
    addr_ = static_cast<unsigned char>(rng_() % 30);
    if (!Text("START TRANSACTION")) return false;
    for (int i = 0; i < records; ++i) {
      if (!Call(i, records)) {
        Text("ROLLBACK");
        return false;
      }
    }
    return Text("COMMIT");
  }

  const Options& o_;
  Counts& c_;
  Pool* pool_;
  std::mt19937 rng_;
  MYSQL* m_ = nullptr;
  MYSQL_STMT* st_ = nullptr;
  MYSQL_BIND b_[3]{};
  unsigned char addr_ = 0;
  MYSQL_TIME t_{};
  double w_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: HAV_DB_HOST=host:port HAV_DB_USER=.. HAV_DB_PASSWORD=.. HAV_DB_NAME=.. %s "
                 "[--threads N] [--seconds S] [--prepare-per-call] [--reconnect-share X]\n"
                 "  [--pool [--max-open N] [--max-idle N] [--lifetime-ms MS]]\n",
                 argv[0]);
    return 2;
  }
  mysql_library_init(0, nullptr, nullptr);
  Counts counts;
  Pool pool(o, counts);
  const auto begin = std::chrono::steady_clock::now();
  const auto end =
      begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < o.threads; ++i) {
    threads.emplace_back([&, i] {
      mysql_thread_init();
      {
        Caller caller(o, counts, static_cast<unsigned>(i + 1), o.pool ? &pool : nullptr);
        caller.Run(end);
      }
      mysql_thread_end();
    });
  }
  for (auto& t : threads) t.join();
  pool.CloseIdle();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf(
      "{\"threads\":%d,\"pool\":%s,\"prepare_per_call\":%s,\"reconnect_share\":%.3f,\"reports\":%llu,\"records\":%llu,"
      "\"errors\":%llu,\"connects\":%llu,\"elapsed_s\":%.3f}\n",
      o.threads, o.pool ? "true" : "false", o.prepare_per_call ? "true" : "false", o.reconnect_share,
      static_cast<unsigned long long>(counts.reports.load()), static_cast<unsigned long long>(counts.records.load()),
      static_cast<unsigned long long>(counts.errors.load()), static_cast<unsigned long long>(counts.connects.load()),
      elapsed);
  mysql_library_end();
  return counts.reports.load() > 0 ? 0 : 1;
}
