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

// A second copy beside the running service (same directory: same store),
// and a third elsewhere on the same radio port, refuse to start and say who
// holds what; the first copy goes on answering.
TEST_F(ServiceStopTest, SecondCopyOnTheSameStoreOrPortRefusesAndTheFirstGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartService(Framing::kPlain));
  ServiceDir elsewhere;
  elsewhere.WriteConfig(ServiceConfig(Framing::kPlain, modem_->port(), 0));
  const std::string first = std::to_string(service_->pid());
  struct Copy {
    const ServiceDir& dir;
    std::string console, held;
  } copies[] = {{dir_, "second", "store " + dir_.path() + "rectailer"},
                {elsewhere, "console", "serial port " + modem_->port()}};
  for (const Copy& copy : copies) {
    SCOPED_TRACE(copy.held);
    ServiceProcess other(copy.dir, copy.console);
    auto status = other.WaitExit(Ms(10000));
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
    const std::string err = copy.dir.Read(copy.console + ".err");
    ASSERT_GT(err.size(), 20u) << err;
    EXPECT_TRUE(std::regex_match(err.substr(0, 20), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << err;
    EXPECT_EQ(err.substr(20), copy.held + " is in use by process " + first + "\n");
  }
  EXPECT_EQ(elsewhere.Read("Plog.log"), "");  // refused before its log was opened
  modem_->Send(havsim::ClockRequest(5, 1));
  auto reply = modem_->ReadFrame(Ms(5000));
  ASSERT_TRUE(reply) << "the first copy no longer answers";
  EXPECT_EQ(reply->frame.at(3), hav::code::kClockReply);
  ASSERT_NO_FATAL_FAILURE(StopService());
}

}  // namespace
}  // namespace hav::e2e
