// TLS to the database server, against the private server that speaks TLS
// (scripts/test-db.sh start tls: a test CA made at its start) and the plain
// one: what is verified, what is refused, and how the pool reports a refusal.
#include <gtest/gtest.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/db_pool.h"
#include "db/db_test_support.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace hav {
namespace {

using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The TLS server's address with the test account, or nothing.
std::optional<DbConfig> TlsServerFromEnv() {
  auto plain = testing::ServerFromEnv();
  if (!plain || Env("HAV_DB_TLS_HOST").empty() || Env("HAV_DB_TLS_DIR").empty()) return std::nullopt;
  auto cfg = MakeDbConfig(plain->user, plain->password, Env("HAV_DB_TLS_HOST"), plain->database);
  if (!cfg.ok()) return std::nullopt;
  return cfg.value();
}

std::string Cert(const std::string& name) { return Env("HAV_DB_TLS_DIR") + "/" + name; }

// Sets an environment variable for one scope (OpenSSL reads SSL_CERT_FILE
// when a connection loads the system's trust store).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class DbTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = TlsServerFromEnv();
    if (!cfg) GTEST_SKIP() << "HAV_DB_TLS_HOST/HAV_DB_TLS_DIR are not set (scripts/test-db.sh start tls)";
    tls_server_ = *cfg;
    tls_server_.tls = DbTls{true, Cert("ca.pem"), "", ""};
  }

  struct Outcome {
    bool ok = false;
    unsigned err = 0;
    std::string message;
    std::string cipher;  // empty: not encrypted
  };
  Outcome Connect(const DbConfig& cfg) {
    unsigned err = 0;
    auto c = Connection::Open(cfg, clock_.Now(), &err);
    if (!c.ok()) return {false, err, c.status.message(), ""};
    const char* cipher = mysql_get_ssl_cipher(c.value()->handle());
    return {true, 0, "", cipher ? cipher : ""};
  }
  DbConfig At(std::string host) const {
    DbConfig cfg = tls_server_;
    cfg.host = std::move(host);
    return cfg;
  }

  FakeClock clock_;
  DbConfig tls_server_;
};

// The certificate names 127.0.0.1 and localhost; the server also listens on
// 127.0.0.2, which it does not name.
TEST_F(DbTlsTest, ConnectsOnlyToAServerThatPassesVerification) {
  DbConfig other_ca = tls_server_;
  other_ca.tls.ca_file = Cert("other-ca.pem");
  DbConfig plain = *testing::ServerFromEnv();
  plain.tls = tls_server_.tls;
  struct Case {
    const char* what;
    DbConfig cfg;
    bool ok;
  } cases[] = {
      {"address named in the certificate", At("127.0.0.1"), true},
      {"host name named in the certificate", At("localhost"), true},
      {"address the certificate does not name", At("127.0.0.2"), false},
      {"certificate of a CA not trusted", other_ca, false},
      {"server without TLS", plain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome got = Connect(c.cfg);
    std::printf("[ TLS case ] %s: %s\n", c.what, got.ok ? ("connected, " + got.cipher).c_str() : got.message.c_str());
    EXPECT_EQ(got.ok, c.ok) << got.message;
    if (c.ok) {
      EXPECT_FALSE(got.cipher.empty()) << "connected in clear text";
    } else {
      EXPECT_TRUE(IsTlsFailure(got.err)) << got.err << " " << got.message;
    }
  }
}

// An empty CaFile trusts the system's store: the test CA is accepted only
// while the store holds it, so nothing is accepted blindly.
TEST_F(DbTlsTest, EmptyCaFileUsesTheSystemTrustStore) {
  DbConfig cfg = At("127.0.0.1");
  cfg.tls.ca_file.clear();
  testing::TempDir empty_dir;
  ScopedEnv dir("SSL_CERT_DIR", empty_dir.path().string());
  {
    ScopedEnv file("SSL_CERT_FILE", Cert("ca.pem"));
    Outcome got = Connect(cfg);
    EXPECT_TRUE(got.ok) << got.message;
  }
  {
    ScopedEnv file("SSL_CERT_FILE", Cert("other-ca.pem"));
    Outcome got = Connect(cfg);
    EXPECT_FALSE(got.ok);
    EXPECT_TRUE(IsTlsFailure(got.err)) << got.message;
  }
}

// Off is the connection as without the keys: no TLS, even to a server that
// offers it.
TEST_F(DbTlsTest, OffConnectsWithoutTls) {
  DbConfig cfg = At("127.0.0.1");
  cfg.tls = DbTls{};
  Outcome got = Connect(cfg);
  ASSERT_TRUE(got.ok) << got.message;
  EXPECT_EQ(got.cipher, "");
}

// The account <user>_x509 must show a certificate signed by the test CA.
TEST_F(DbTlsTest, ClientCertificateLogsInAnAccountThatRequiresOne) {
  DbConfig cfg = At("127.0.0.1");
  cfg.user += "_x509";
  cfg.password.clear();
  Outcome without = Connect(cfg);
  EXPECT_FALSE(without.ok);
  EXPECT_EQ(without.err, unsigned{ER_ACCESS_DENIED_ERROR}) << without.message;
  cfg.tls.cert_file = Cert("client.pem");
  cfg.tls.key_file = Cert("client.key");
  Outcome with = Connect(cfg);
  EXPECT_TRUE(with.ok) << with.message;
}

// The pool tells each distinct TLS failure once, until a connection is made
// again; callers get it as an error already reported. The CA file is read
// at every connect, so changing it changes the outcome.
TEST_F(DbTlsTest, PoolReportsEachTlsFailureOnceUntilAConnectionSucceeds) {
  testing::TempDir dir;
  const std::string ca = dir.File("ca.pem");
  auto use_ca = [&](const std::string& name) {
    std::filesystem::copy_file(Cert(name), ca, std::filesystem::copy_options::overwrite_existing);
  };
  DbConfig cfg = At("127.0.0.1");
  cfg.tls.ca_file = ca;
  cfg.timeouts.connect_hold_off = 1s;
  DbPool pool(cfg, clock_, DbPoolLimits{10, 0, 5s});
  std::vector<std::string> reports;
  auto acquire = [&] {
    clock_.Advance(2s);  // past the hold-off: each call connects
    return pool.Acquire();
  };

  use_ca("other-ca.pem");
  auto first = acquire();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.status.reported());
  pool.OnTlsFailure([&](const std::string& why) { reports.push_back(why); });  // a failure before: told now
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(acquire().status.reported());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("TLS connection to 127.0.0.1:", 0), 0u) << reports[0];
  EXPECT_EQ(reports[0].find(cfg.password), std::string::npos);

  // Within the hold-off the same error comes back at once, without a connect.
  EXPECT_TRUE(pool.Acquire().status.reported());

  use_ca("ca.pem");
  EXPECT_TRUE(acquire().ok());
  use_ca("other-ca.pem");
  EXPECT_FALSE(acquire().ok());
  EXPECT_EQ(reports.size(), 2u);
}

// Errors other than TLS ones are not reported by the pool: their callers log
// them as before.
TEST_F(DbTlsTest, LoginRefusalIsNotATlsFailure) {
  DbConfig cfg = At("127.0.0.1");
  cfg.password = "wrong";
  DbPool pool(cfg, clock_);
  int reports = 0;
  pool.OnTlsFailure([&](const std::string&) { ++reports; });
  auto got = pool.Acquire();
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.status.reported());
  EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace hav
