// bench_direct_calls: the weight routine called straight on MariaDB
// Connector/C, as the baseline that bench/e2e_bench.sh sets the service's
// stored weight reports against. Each caller thread keeps one connection and
// stores "reports" the way the service's report database does: START
// TRANSACTION, "select ProcTimeWeight(?,?,?)" once per record (1 to 3 records
// per report, like the terminal simulator), COMMIT.
//   bench_direct_calls --threads 30 --seconds 20 [--prepare-per-call] [--reconnect-share X]
// --reconnect-share X opens a new connection for that share of the reports
// (1: every report), to price the service's connection turnover on its own.
// Server and account from HAV_DB_HOST ("host:port"), HAV_DB_USER,
// HAV_DB_PASSWORD, HAV_DB_NAME. Prints one JSON line with the counts.
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kSql = "select ProcTimeWeight(?,?,?)";

struct Options {
  int threads = 30;
  double seconds = 20;
  bool prepare_per_call = false;    // as the service: prepare, execute, close per record
  double reconnect_share = 0;       // of the reports, run on a new connection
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
  if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.database.c_str(), o.port,
                          nullptr, 0)) {
    std::fprintf(stderr, "connect: %s\n", mysql_error(m));
    mysql_close(m);
    return nullptr;
  }
  return m;
}

// One caller: its own connection (or one per report) and statement.
class Caller {
 public:
  Caller(const Options& o, Counts& c, unsigned seed) : o_(o), c_(c), rng_(seed) {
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
                 "[--threads N] [--seconds S] [--prepare-per-call] [--reconnect-share X]\n",
                 argv[0]);
    return 2;
  }
  mysql_library_init(0, nullptr, nullptr);
  Counts counts;
  const auto begin = std::chrono::steady_clock::now();
  const auto end = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < o.threads; ++i) {
    threads.emplace_back([&, i] {
      mysql_thread_init();
      {
        Caller caller(o, counts, static_cast<unsigned>(i + 1));
        caller.Run(end);
      }
      mysql_thread_end();
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf(
      "{\"threads\":%d,\"prepare_per_call\":%s,\"reconnect_share\":%.3f,\"reports\":%llu,\"records\":%llu,"
      "\"errors\":%llu,\"connects\":%llu,\"elapsed_s\":%.3f}\n",
      o.threads, o.prepare_per_call ? "true" : "false", o.reconnect_share,
      static_cast<unsigned long long>(counts.reports.load()), static_cast<unsigned long long>(counts.records.load()),
      static_cast<unsigned long long>(counts.errors.load()), static_cast<unsigned long long>(counts.connects.load()),
      elapsed);
  mysql_library_end();
  return counts.reports.load() > 0 ? 0 : 1;
}
