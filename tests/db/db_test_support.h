// Helpers for the database tests: the private test server from the
// environment (scripts/test-db.sh env), a private database per test with the
// test schema loaded, and a TCP proxy that can freeze or cut the link.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/db_pool.h"
#include "db/result_set.h"
#include "support/loopback_port.h"

namespace hav::testing {

// The server named by HAV_DB_HOST/USER/PASSWORD/NAME, or nothing.
std::optional<DbConfig> ServerFromEnv();

// Skips the test when no test server is configured.
#define HAV_REQUIRE_DB()                                                            \
  do {                                                                              \
    if (!::hav::testing::ServerFromEnv()) GTEST_SKIP() << "HAV_DB_HOST is not set"; \
  } while (0)

// Sets the process's local zone (POSIX TZ text, e.g. "XYZ-8" for UTC+8).
void UseZone(const char* tz);

// A database of its own for one test, named <HAV_DB_NAME>_t<pid>_<n>, holding
// tests/fixtures/schema.sql; dropped again at the end.
class PrivateDatabase {
 public:
  PrivateDatabase();
  ~PrivateDatabase();
  const DbConfig& config() const { return cfg_; }
  // Runs one statement on an admin connection to the database; fails the
  // test on error.
  void Exec(const std::string& sql);
  // First column of the first row as text ("" for NULL or no row).
  std::string Scalar(const std::string& sql);

 private:
  DbConfig cfg_;
  std::unique_ptr<Connection> admin_;
};

// Loopback TCP proxy in front of the test server.
class TcpProxy {
 public:
  TcpProxy(std::string target_host, unsigned target_port);
  ~TcpProxy();
  unsigned port() const { return port_; }
  // Stops passing bytes (a hung server); new connections are accepted and
  // held silent too.
  void Freeze();
  // Closes every link; new connections are accepted and closed at once.
  void Cut();
  // Passes bytes again (links cut earlier stay closed).
  void Forward();

 private:
  enum class Mode { kForward, kFreeze, kCut };
  void Loop();
  void Wake();
  void SetMode(Mode m);

  std::string host_;
  unsigned target_port_;
  unsigned port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<Mode> mode_{Mode::kForward};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback listener that answers every connection with one scripted packet
// (or nothing) and closes it, counting the connections it took.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = BindLoopback(port_);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        ++accepted_;
        if (!greeting_.empty()) (void)!::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    thread_.join();
    ::close(fd_);
  }
  unsigned port() const { return port_; }
  int accepted() const { return accepted_; }

  // The error packet a server sends in place of its greeting.
  static std::string ErrorPacket(uint16_t err, const std::string& message) {
    std::string body = "\xff";
    body += static_cast<char>(err & 0xFF);
    body += static_cast<char>(err >> 8);
    body += message;
    std::string p(4, '\0');
    p[0] = static_cast<char>(body.size() & 0xFF);
    p[1] = static_cast<char>(body.size() >> 8 & 0xFF);
    p[2] = static_cast<char>(body.size() >> 16 & 0xFF);
    return p + body;
  }

 private:
  std::string greeting_;
  int fd_ = -1;
  unsigned port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A result set over fixed rows, for conversion tests without a server.
class VectorResultSet final : public ResultSet {
 public:
  VectorResultSet(std::vector<std::string> cols, std::vector<std::vector<RawValue>> rows, Status fail_after = {},
                  Status columns_error = {})
      : cols_(std::move(cols)),
        rows_(std::move(rows)),
        fail_after_(std::move(fail_after)),
        columns_error_(std::move(columns_error)) {}
  Result<std::vector<std::string>> Columns() override {
    if (!columns_error_.ok()) return Result<std::vector<std::string>>::Fail(columns_error_);
    return {cols_, {}};
  }
  bool Next() override {
    if (++pos_ < rows_.size()) return true;
    err_ = fail_after_;
    return false;
  }
  Status Err() const override { return err_; }
  Status Scan(std::vector<RawValue>& values) override {
    values = rows_.at(pos_);
    return {};
  }

 private:
  std::vector<std::string> cols_;
  std::vector<std::vector<RawValue>> rows_;
  Status fail_after_, columns_error_, err_;
  size_t pos_ = static_cast<size_t>(-1);
};

}  // namespace hav::testing

#include "db/query.h"
#include "util/clock.h"
#include "util/console.h"

namespace hav::testing {

// A private database, a pool on it driven by a FakeClock, and the helpers
// with an in-memory console. Skips when no server is configured.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HAV_REQUIRE_DB();
    db_ = std::make_unique<PrivateDatabase>();
    pool_ = std::make_unique<DbPool>(db_->config(), clock_);
    sql_ = std::make_unique<SqlHelpers>(*pool_, out_);
  }
  // Rebuilds the pool and helpers for another configuration or limits.
  void Repool(const DbConfig& cfg, DbPoolLimits limits = {}) {
    sql_.reset();
    pool_ = std::make_unique<DbPool>(cfg, clock_, limits);
    sql_ = std::make_unique<SqlHelpers>(*pool_, out_);
  }

  FakeClock clock_;
  Console out_;
  std::unique_ptr<PrivateDatabase> db_;
  std::unique_ptr<DbPool> pool_;
  std::unique_ptr<SqlHelpers> sql_;
};

}  // namespace hav::testing
