// The metrics endpoint keeps answering a scraper while other clients hold
// connections open without asking anything (a stuck browser tab, a scanner).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "metrics/endpoint.h"
#include "metrics/status_report.h"
#include "support/loopback_http.h"
#include "util/unique_fd.h"

namespace hav {
namespace {

using namespace std::chrono_literals;

TEST(MetricsEndpointTest, AnswersWhileIdleConnectionsAreHeldOpen) {
  auto endpoint = MetricsEndpoint::Start("127.0.0.1", 0, [] { return std::string("havrolincom_up 1\n"); });
  ASSERT_TRUE(endpoint.ok()) << endpoint.status.message();
  const uint16_t port = endpoint.value()->port();
  std::vector<unique_fd> idle;
  for (int i = 0; i < 24; ++i) idle.push_back(testing::ConnectLoopback(port));
  for (int scrape = 0; scrape < 3; ++scrape) {
    auto page = FetchMetricsPage("127.0.0.1", port, 2s);
    ASSERT_TRUE(page.ok()) << page.status.message();
    EXPECT_EQ(page.value(), "havrolincom_up 1\n");
  }
}

}  // namespace
}  // namespace hav
