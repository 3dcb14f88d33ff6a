// Start and stop of the service process as a service manager sees them.
#include <regex>

#include "e2e/service_fixture.h"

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

}  // namespace
}  // namespace hav::e2e
