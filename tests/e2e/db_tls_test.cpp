// The service and `check` with TLS to the database: a server that fails TLS
// is logged once (not once per call) and shows on the metrics page and in
// `status`; `check` names unusable TLS files and the server's refusal.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "e2e/service_fixture.h"
#include "metrics/status_report.h"
#include "support/loopback_port.h"

namespace hav::e2e {
namespace {

// An unset variable reads as an empty string, so callers test with empty().
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Needs both the usual test database and HAV_DB_TLS_HOST; if either is missing, every test here
// skips.
bool TlsServerConfigured() { return TestDb::Configured() && !Env("HAV_DB_TLS_HOST").empty(); }

// Callers append further keys such as KeyFile, and these land in the same [database] section
// because they follow it directly.
std::string TlsIni(const std::string& ca_file) { return "[database]\nUseTLS = true\nCaFile = " + ca_file + "\n"; }

std::string TestCa() { return Env("HAV_DB_TLS_DIR") + "/ca.pem"; }

// Points HAV_DB_HOST (the Host the configuration is written with) elsewhere
// for one scope.
class HostOverride {
 public:
  // The configuration reads HAV_DB_HOST when it is written, so the override must be live during
  // WriteConfig or StartService. If the variable was unset before, it comes back set to an empty
  // string.
  explicit HostOverride(const std::string& host) : old_(Env("HAV_DB_HOST")) {
    ::setenv("HAV_DB_HOST", host.c_str(), 1);
  }
  ~HostOverride() { ::setenv("HAV_DB_HOST", old_.c_str(), 1); }

 private:
  std::string old_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one byte past each hit, so overlapping occurrences are counted: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DbTlsServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    // Skips before the base SetUp, so no service directory or database setup happens without a TLS
    // server.
    if (!TlsServerConfigured()) GTEST_SKIP() << "HAV_DB_TLS_HOST is not set (scripts/test-db.sh start tls)";
    ServiceTest::SetUp();
  }
  std::string MetricsIni() const { return "[metrics]\nEnable = true\nPort = " + std::to_string(port_) + "\n"; }
  // A failed fetch yields an empty map, so operator[] reads 0 and a WaitFor condition simply fails
  // and retries.
  std::map<std::string, double> Scrape() {
    auto page = FetchMetricsPage("127.0.0.1", static_cast<uint16_t>(port_), Ms(2000));
    return page.ok() ? ParseExposition(page.value()) : std::map<std::string, double>{};
  }
  std::string Page() {
    auto page = FetchMetricsPage("127.0.0.1", static_cast<uint16_t>(port_), Ms(2000));
    return page.ok() ? page.value() : "";
  }
  // Taken once per fixture and used both in the [metrics] section and for fetching the page.
  int port_ = static_cast<int>(testing::ClosedPort());
};

// The plain server offers no TLS: every command poll fails, and the reason
// is written once while the failure lasts.
TEST_F(DbTlsServiceTest, ServerWithoutTlsIsLoggedOnceAndShownWhileItLasts) {
  const std::string plain = Env("HAV_DB_HOST");
  ASSERT_NO_FATAL_FAILURE(StartService(Framing::kPlain, 0, TlsIni(TestCa()) + MetricsIni()));
  // Waiting for at least four failed polls proves the failure repeated, so finding a single log
  // record shows it is written once and not once per call.
  ASSERT_TRUE(WaitFor([&] { return Scrape()["havrolincom_db_errors_total{op=\"command_poll\"}"] >= 4; }, Ms(10000)));
  const std::string reason = "TLS/SSL error: SSL is required, but the server does not support it";
  const std::string log = Log();
  // Matches the whole record, CRLF included. The next check then counts the reason anywhere,
  // catching any repeat in other records.
  EXPECT_EQ(Count(log, "] database: TLS connection to " + plain + " failed: " + reason + "\r\n"), 1u) << log;
  EXPECT_EQ(Count(log, reason), 1u) << log;

  auto s = Scrape();
  EXPECT_EQ(s["havrolincom_db_up"], 0);
  const std::string page = Page();
  EXPECT_NE(page.find("havrolincom_db_last_error_info{error=\"" + reason + "\"} 1"), std::string::npos) << page;
  const WordRun status = RunWord(dir_, "status");
  EXPECT_NE(status.out.find(reason), std::string::npos) << status.out;
  for (const std::string& shown : {log, page, status.out}) {
    EXPECT_EQ(shown.find(Env("HAV_DB_PASSWORD")), std::string::npos);
  }
  RecordProperty("status_output", status.out);
  ASSERT_NO_FATAL_FAILURE(StopService());
}

TEST_F(DbTlsServiceTest, VerifiedServerIsUsed) {
  HostOverride host(Env("HAV_DB_TLS_HOST"));
  ASSERT_NO_FATAL_FAILURE(StartService(Framing::kPlain, 0, TlsIni(TestCa()) + MetricsIni()));
  // Two successful polls show the verified connection is in steady use before any error count is
  // read.
  ASSERT_TRUE(WaitFor([&] { return Scrape()["havrolincom_db_calls_total{op=\"command_poll\"}"] >= 2; }, Ms(10000)));
  auto s = Scrape();
  EXPECT_EQ(s["havrolincom_db_errors_total{op=\"command_poll\"}"], 0);
  EXPECT_EQ(s["havrolincom_db_up"], 1);
  EXPECT_EQ(Log().find("database: TLS"), std::string::npos) << Log();
  ASSERT_NO_FATAL_FAILURE(StopService());
}

TEST(DbTlsCheckTest, CheckNamesUnusableTlsFilesAndTheServersRefusal) {
  if (!TlsServerConfigured()) GTEST_SKIP() << "HAV_DB_TLS_HOST is not set (scripts/test-db.sh start tls)";
  const std::string tls_host = Env("HAV_DB_TLS_HOST");
  // The port is the text after the last ':', for example "5433" from "db:5433". It is reused to
  // reach the same server under a host name the certificate does not name.
  const std::string tls_port = tls_host.substr(tls_host.rfind(':') + 1);
  // Each line is a substring expected in the check output. Some end mid-message where the rest
  // comes from the TLS library.
  struct Case {
    const char* what;
    std::string host;
    std::string extra;
    int status;
    std::string line;
  } cases[] = {
      {"verified", tls_host, TlsIni(TestCa()), 0, "[database] " + tls_host + ": login accepted\n"},
      {"server without TLS", Env("HAV_DB_HOST"), TlsIni(TestCa()), 1,
       ": TLS/SSL error: SSL is required, but the server does not support it\n"},
      {"host the certificate does not name", "127.0.0.2:" + tls_port, TlsIni(TestCa()), 1,
       "[database] 127.0.0.2:" + tls_port + ": TLS/SSL error: Validation of SSL server certificate failed\n"},
      {"unreadable CA file", tls_host, TlsIni("/nonexistent/ca.pem"), 1,
       "[database] CaFile = /nonexistent/ca.pem: CA certificates /nonexistent/ca.pem: "},
      {"key without certificate", tls_host, TlsIni(TestCa()) + "KeyFile = " + Env("HAV_DB_TLS_DIR") + "/client.key\n",
       1, "[database] CertFile = : a client certificate needs both CertFile and KeyFile; no connection is made\n"},
      {"key of another certificate", tls_host,
       TlsIni(TestCa()) + "CertFile = " + Env("HAV_DB_TLS_DIR") + "/client.pem\nKeyFile = " + Env("HAV_DB_TLS_DIR") +
           "/server.key\n",
       1, "[database] CertFile = " + Env("HAV_DB_TLS_DIR") + "/client.pem: client key "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceDir dir;
    {
      HostOverride host(c.host);
      dir.WriteConfig(ServiceConfig(Framing::kPlain, "", 0) + c.extra);
    }
    const WordRun check = RunWord(dir, "check");
    // Status 0 only for the verified server; every refusal or unusable file gives 1.
    EXPECT_EQ(check.status, c.status) << check.out;
    EXPECT_NE(check.out.find(c.line), std::string::npos) << check.out;
    RecordProperty(c.what, check.out);
  }
}

}  // namespace
}  // namespace hav::e2e
