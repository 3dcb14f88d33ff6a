// The running service's health: the metrics endpoint while frames go
// through, `havrolincom status` with the service running, stopped and with
// metrics off, `check` on bad [metrics] values, and the notices a systemd
// watchdog gets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "metrics/status_report.h"
#include "support/loopback_port.h"
#include "support/notify_socket.h"

namespace hav::e2e {
namespace {

int FreePort() { return static_cast<int>(testing::ClosedPort()); }

std::string MetricsIni(int port) {
  return "[metrics]\nEnable = true\nListen = 127.0.0.1\nPort = " + std::to_string(port) + "\n";
}

class MetricsTest : public ServiceTest {
 protected:
  // The endpoint starts a moment after the radio port has opened: a refused
  // connection is asked again for a while.
  std::map<std::string, double> Scrape() {
    auto page = FetchMetricsPage("127.0.0.1", static_cast<uint16_t>(port_), Ms(2000));
    for (int i = 0; i < 100 && !page.ok(); ++i) {
      std::this_thread::sleep_for(Ms(20));
      page = FetchMetricsPage("127.0.0.1", static_cast<uint16_t>(port_), Ms(2000));
    }
    EXPECT_TRUE(page.ok()) << page.status.message();
    return page.ok() ? ParseExposition(page.value()) : std::map<std::string, double>{};
  }
  int port_ = FreePort();
};

TEST_F(MetricsTest, CountersMoveAsFramesGoThroughAndStatusSummarisesThem) {
  ASSERT_NO_FATAL_FAILURE(StartService(Framing::kPlain, 0, MetricsIni(port_)));
  auto before = Scrape();
  EXPECT_EQ(before.at("havrolincom_link_up{port=\"" + modem_->port() + "\"}"), 1);
  EXPECT_EQ(before.at("havrolincom_link_runs_total"), 1);
  EXPECT_EQ(before.count("havrolincom_frames_received_total{code=\"0xf0\"}"), 0u);

  modem_->Send(havsim::WeightReport(5, 0x21, {{LocalTime(2024, 3, 15, 10, 20, 30), 1234, 0xA0}}));
  ASSERT_TRUE(modem_->ReadFrame(Ms(5000))) << "no acknowledgement";
  for (int i = 0; i < 2; ++i) {            // the second one is a repeat, answered again
    std::this_thread::sleep_for(Ms(100));  // a terminal's turnaround
    modem_->Send(havsim::ClockRequest(9, 0x31));
    ASSERT_TRUE(modem_->ReadFrame(Ms(5000))) << "no clock reply " << i;
  }
  Bytes bad = havsim::ClockRequest(8, 0x32);
  bad.back() ^= 0xFF;
  modem_->Send(bad);
  // A reply is counted once its write has returned, which may be a moment
  // after the terminal has read it.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto m = Scrape();
        return m["havrolincom_bad_checksums_total"] == 1 && m["havrolincom_replies_sent_total"] == 3 &&
               m["havrolincom_terminal_replies_total{address=\"9\",source=\"radio\"}"] == 2;
      },
      Ms(3000)));

  auto after = Scrape();
  EXPECT_EQ(after.at("havrolincom_frames_received_total{code=\"0xf0\"}"), 1);
  EXPECT_EQ(after.at("havrolincom_frames_received_total{code=\"0xf8\"}"), 2);
  EXPECT_EQ(after.at("havrolincom_duplicate_frames_total"), 1);
  EXPECT_EQ(after.at("havrolincom_replies_sent_total"), 3);
  EXPECT_EQ(after.at("havrolincom_write_failures_total"), 0);
  EXPECT_EQ(after.at("havrolincom_db_calls_total{op=\"report\"}"), 1);
  EXPECT_EQ(after.at("havrolincom_db_errors_total{op=\"command_poll\"}"), 0);
  EXPECT_EQ(after.at("havrolincom_db_call_duration_seconds_count{op=\"report\"}"), 1);
  EXPECT_EQ(after.at("havrolincom_db_up"), 1);
  EXPECT_EQ(after.at("havrolincom_radio_frames_sent_total{kind=\"reply\"}"), 3);
  EXPECT_EQ(after.at("havrolincom_task_stalled{task=\"frame dispatch\"}"), 0);  // watched without systemd too
  EXPECT_EQ(after.at("havrolincom_store_errors_total"), 0);
  EXPECT_GT(after.at("havrolincom_start_time_seconds"), 1.7e9);

  WordRun status = RunWord(dir_, "status");
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_NE(status.out.find("link:     up on " + modem_->port() + ", 0 restart(s) after faults"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("frames:   3 received, 1 bad checksum(s), 1 duplicate(s)"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("replies:  3 sent, 0 write failure(s)"), std::string::npos) << status.out;

  // Each terminal on its own: 5 sent one reading, 9 asked twice (the second a
  // repeat), 8 sent only a frame with a bad checksum.
  const auto terminal = [&](const char* name, const char* address) {
    return after.at(std::string("havrolincom_terminal_") + name + "{address=\"" + address + "\",source=\"radio\"}");
  };
  EXPECT_EQ(terminal("frames_total", "5"), 1);
  EXPECT_EQ(terminal("readings_total", "5"), 1);
  EXPECT_EQ(terminal("replies_total", "5"), 1);
  EXPECT_EQ(terminal("frames_total", "9"), 2);
  EXPECT_EQ(terminal("repeats_total", "9"), 1);
  EXPECT_EQ(terminal("replies_total", "9"), 2);
  EXPECT_GT(terminal("last_clock_reply_seconds", "9"), 1.7e9);
  EXPECT_EQ(terminal("bad_checksums_total", "8"), 1);
  EXPECT_EQ(terminal("silent", "9"), 0);
  const WordRun table = RunWord(dir_, "status --terminals");
  EXPECT_EQ(table.status, 0) << table.out;
  const std::vector<std::string> rows = {
      R"(      5  radio         1        0    0\.0%     0         1      0        1  \d+ s +never\n)",
      R"(      8  radio         0        0       -     1         0      0        0  never +never +SILENT\n)",
      R"(      9  radio         2        1   50\.0%     0         0      0        2  \d+ s +\d+ s\n)",
  };
  std::string expected =
      "address  source   frames  repeats  rep/1h   bad  readings   keys  replies  last seen  clock reply\n";
  for (const std::string& row : rows) expected += row;
  EXPECT_TRUE(std::regex_match(table.out, std::regex(expected))) << table.out;

  ASSERT_NO_FATAL_FAILURE(StopService());
  status = RunWord(dir_, "status");
  EXPECT_EQ(status.status, 3) << status.out;
  EXPECT_NE(status.out.find("havrolincom is not running or not reachable: http://127.0.0.1:" + std::to_string(port_) +
                            "/metrics"),
            std::string::npos)
      << status.out;
}

// The database's server is gone (a closed loopback port): every failed poll
// counts, the page and `status` say the database is down, and so does the
// STATUS= line, from the first line on rather than now and then.
TEST_F(MetricsTest, UnreachableDatabaseShowsOnThePageInStatusAndInTheStatusLine) {
  testing::FakeNotifySocket systemd("e2e-notify-db");
  ::setenv("NOTIFY_SOCKET", systemd.path().c_str(), 1);
  const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  const std::string real = std::getenv("HAV_DB_HOST");
  ::setenv("HAV_DB_HOST", closed.c_str(), 1);
  StartService(Framing::kPlain, 0, MetricsIni(port_));
  ::setenv("HAV_DB_HOST", real.c_str(), 1);
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitFor([&] { return Scrape()["havrolincom_db_errors_total{op=\"command_poll\"}"] >= 2; }, Ms(8000)));
  auto s = Scrape();
  EXPECT_EQ(s.at("havrolincom_db_up"), 0);
  EXPECT_EQ(s.at("havrolincom_db_last_success_seconds"), 0);
  EXPECT_GT(s.at("havrolincom_db_down_since_seconds"), 1.7e9);
  // Every call failed and counts as an error; a scrape may fall between a
  // call's two counts, so the newest call may not show its error yet.
  const double calls = s.at("havrolincom_db_calls_total{op=\"command_poll\"}");
  const double errors = s.at("havrolincom_db_errors_total{op=\"command_poll\"}");
  EXPECT_LE(errors, calls);
  EXPECT_GE(errors, calls - 1);
  const WordRun status = RunWord(dir_, "status");
  EXPECT_NE(status.out.find("; last success never\n          unreachable since "), std::string::npos) << status.out;
  std::vector<std::string> got;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (auto& d : systemd.Drain()) got.push_back(d);
        return std::any_of(got.begin(), got.end(), [](const std::string& d) {
          return d.find(" · database unreachable since ") != std::string::npos;
        });
      },
      Ms(12000)))
      << ::testing::PrintToString(got);
  for (const std::string& d : got) RecordProperty("notice", d);
  RecordProperty("status_output", status.out);
}

TEST_F(MetricsTest, StatusSaysWhenMetricsAreOff) {
  ASSERT_NO_FATAL_FAILURE(StartService(Framing::kPlain));
  const WordRun status = RunWord(dir_, "status");
  EXPECT_EQ(status.status, 4) << status.out;
  EXPECT_NE(status.out.find("metrics are off ([metrics] Enable is not set in " + dir_.path() + "conf/app.ini)"),
            std::string::npos)
      << status.out;
}

TEST(MetricsCheckTest, CheckReportsBadMetricsValues) {
  if (!TestDb::Configured()) GTEST_SKIP() << "HAV_DB_HOST is not set";
  ServiceDir dir;
  dir.WriteConfig(ServiceConfig(Framing::kPlain, "", 0) + "[metrics]\nEnable = maybe\n" +
                  "[metrics]\nListen = localhost\nPort = 70000\n");
  WordRun check = RunWord(dir, "check");
  EXPECT_EQ(check.status, 1) << check.out;
  // A bool it cannot read leaves Enable off, so the address and port are not
  // looked at; with Enable = true they are.
  EXPECT_NE(check.out.find("[metrics] Enable = maybe: not a bool; ignored\n"), std::string::npos) << check.out;
  dir.WriteConfig(ServiceConfig(Framing::kPlain, "", 0) +
                  "[metrics]\nEnable = true\nListen = localhost\nPort = 70000\n");
  check = RunWord(dir, "check");
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_NE(check.out.find("[metrics] Listen = localhost: not a numeric IPv4 address; metrics are not served\n"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("[metrics] Port = 70000: not a port (1-65535); metrics are not served\n"), std::string::npos)
      << check.out;
}

TEST_F(MetricsTest, SystemdGetsReadyWatchdogPingsAndTheStatusLine) {
  testing::FakeNotifySocket systemd("e2e-notify");
  ::setenv("NOTIFY_SOCKET", systemd.path().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "1000000", 1);  // a ping every half second
  StartService(Framing::kPlain);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> got;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (auto& d : systemd.Drain()) got.push_back(d);
        return std::count(got.begin(), got.end(), "WATCHDOG=1") >= 3;
      },
      Ms(5000)));
  EXPECT_EQ(got.front(), "READY=1");
  // The first line may come before the port is open.
  const bool status = std::any_of(got.begin(), got.end(), [&](const std::string& d) {
    return d == "STATUS=link up on " + modem_->port() + " · 0 frames · database ok" ||
           d == "STATUS=link down on " + modem_->port() + " · 0 frames · database ok";
  });
  EXPECT_TRUE(status) << ::testing::PrintToString(got);
}

}  // namespace
}  // namespace hav::e2e
