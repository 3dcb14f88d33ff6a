// Start and stop of the service process as a service manager sees them.
#include <cstdlib>
#include <regex>

#include "e2e/service_fixture.h"
#include "support/notify_socket.h"

namespace hav::e2e {
namespace {

TEST(ServiceStartTest, UnreadableConfigurationEndsWithStatusOneAndOneLine) {
  ServiceDir dir;
  dir.WriteConfig("[server\nUseAPI = 1\n");
  ServiceProcess service(dir);
  auto status = service.WaitExit(Ms(10000));
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  const std::string err = dir.Read("console.err");
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                               R"(setting\.Setup, fail to parse 'conf/app\.ini': )"
                                               R"(unclosed section: \[server\n)")))
      << err;
}

using ServiceStopTest = ServiceTest;

TEST_F(ServiceStopTest, SigtermEndsAnIdleServiceWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(StartService(Framing::kPlain));
  ASSERT_NO_FATAL_FAILURE(StopService());
  EXPECT_TRUE(HasLogLine(Log(), "服务被停止\r\n")) << Log();
}

// Started by systemd (NOTIFY_SOCKET set, the watchdog at the unit's 60 s): the
// status line's thread waits seconds between its duties, yet SIGTERM still
// ends the service within the stop pause (StopService allows 2.5 s), and the
// pool's connections end with a goodbye, so the server counts no aborted client.
TEST_F(ServiceStopTest, StopUnderSystemdEndsWithinThePauseAndLeavesNoAbortedClient) {
  const std::string aborted =
      "SELECT variable_value FROM information_schema.global_status "
      "WHERE variable_name = 'ABORTED_CLIENTS'";
  const std::string before = db_->Scalar(aborted);
  hav::testing::FakeNotifySocket systemd("e2e-stop");
  ::setenv("NOTIFY_SOCKET", systemd.path().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "60000000", 1);
  StartService(Framing::kPlain);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ASSERT_FALSE(HasFatalFailure());
  modem_->Send(havsim::WeightReport(5, 0x21, {{LocalTime(2024, 3, 15, 10, 20, 30), 1234, 0xA0}}));
  ASSERT_TRUE(modem_->ReadFrame(Ms(5000))) << "no acknowledgement";
  // The first status line is out: its thread now waits for the next duty.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::string& d : systemd.Drain()) {
          if (d.starts_with("STATUS=")) return true;
        }
        return false;
      },
      Ms(5000)));
  ASSERT_NO_FATAL_FAILURE(StopService());
  EXPECT_EQ(db_->Scalar(aborted), before);
}

}  // namespace
}  // namespace hav::e2e
