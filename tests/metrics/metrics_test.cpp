// The metrics page: what the endpoint serves, how `status` and the STATUS=
// line read it back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "metrics/endpoint.h"
#include "metrics/metrics.h"
#include "metrics/status_report.h"

namespace hav {
namespace {

using namespace std::chrono_literals;

// Metrics after a little traffic on /dev/ttyS1.
void SomeTraffic(ServiceMetrics& m) {
  m.start_time_seconds = 1'700'000'000;
  m.link_port = "/dev/ttyS1";
  m.link_up.Set(1);
  m.link_runs.Add(3);
  m.frames[0xF0].Add(1200);
  m.frames[0xF8].Add(34);
  m.bad_checksums.Add(2);
  m.duplicates.Add(5);
  m.replies_sent.Add(1234);
  m.db_calls.Add(4);
  m.db_errors.Add(1);
  for (std::chrono::nanoseconds d : {500us, 3000us, 40000us, 20000000us}) m.db_latency.Observe(d);
  m.send_queue_depth = [] { return size_t{7}; };
}

TEST(MetricsPage, RendersEveryFamilyAndParsesBack) {
  ServiceMetrics m;
  SomeTraffic(m);
  const std::string page = RenderPrometheus(m);
  const auto s = ParseExposition(page);
  EXPECT_EQ(s.at("havrolincom_frames_received_total{code=\"0xf0\"}"), 1200);
  EXPECT_EQ(s.at("havrolincom_frames_received_total{code=\"0xf8\"}"), 34);
  EXPECT_EQ(s.count("havrolincom_frames_received_total{code=\"0xf1\"}"), 0u);  // codes never seen are left out
  EXPECT_EQ(s.at("havrolincom_link_up{port=\"/dev/ttyS1\"}"), 1);
  EXPECT_EQ(s.at("havrolincom_queue_depth{queue=\"send\"}"), 7);
  EXPECT_EQ(s.at("havrolincom_queue_depth{queue=\"broadcast\"}"), 0);  // no queue wired
  // Histogram buckets are cumulative and end in +Inf.
  EXPECT_EQ(s.at("havrolincom_db_call_duration_seconds_bucket{le=\"0.001\"}"), 1);
  EXPECT_EQ(s.at("havrolincom_db_call_duration_seconds_bucket{le=\"0.005\"}"), 2);
  EXPECT_EQ(s.at("havrolincom_db_call_duration_seconds_bucket{le=\"0.05\"}"), 3);
  EXPECT_EQ(s.at("havrolincom_db_call_duration_seconds_bucket{le=\"10\"}"), 3);
  EXPECT_EQ(s.at("havrolincom_db_call_duration_seconds_bucket{le=\"+Inf\"}"), 4);
  EXPECT_EQ(s.at("havrolincom_db_call_duration_seconds_count"), 4);
  EXPECT_NEAR(s.at("havrolincom_db_call_duration_seconds_sum"), 20.0435, 1e-6);
  // Every sample has its TYPE line.
  for (const char* family :
       {"havrolincom_start_time_seconds gauge", "havrolincom_frames_received_total counter",
        "havrolincom_db_call_duration_seconds histogram", "havrolincom_mqtt_messages_total counter"}) {
    EXPECT_NE(page.find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family;
  }
}

TEST(MetricsPage, StatusSummaryAndStatusLine) {
  ServiceMetrics m;
  SomeTraffic(m);
  const std::string summary =
      StatusSummary(RenderPrometheus(m), std::chrono::system_clock::from_time_t(1'700'000'000 + 3725));
  for (const char* want :
       {"(up 1 h 2 min)", "link:     up on /dev/ttyS1, 2 restart(s)",
        "frames:   1,234 received, 2 bad checksum(s), 5 duplicate(s)", "replies:  1,234 sent, 0 write failure(s)",
        "database: 4 call(s), 1 error(s)", "queues:   send 7, broadcast 0", "mqtt:     off"}) {
    EXPECT_NE(summary.find(want), std::string::npos) << want << "\n" << summary;
  }
  EXPECT_EQ(StatusLine(m, 1), "link up on /dev/ttyS1 · 1,234 frames · database ok");
  EXPECT_EQ(StatusLine(m, 0), "link up on /dev/ttyS1 · 1,234 frames · database errors");
  m.link_up.Set(0);
  m.mqtt_enabled = true;
  EXPECT_EQ(StatusLine(m, 1), "link down on /dev/ttyS1 · 1,234 frames · database ok · MQTT not connected");
}

TEST(MetricsPage, GroupDigits) {
  const std::pair<uint64_t, const char*> cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(GroupDigits(n), want);
}

TEST(MetricsEndpointTest, ServesTheCurrentPageOnGetMetricsOnly) {
  ServiceMetrics m;
  auto endpoint = MetricsEndpoint::Start("127.0.0.1", 0, [&m] { return RenderPrometheus(m); });
  ASSERT_TRUE(endpoint.ok()) << endpoint.status.message();
  const uint16_t port = endpoint.value()->port();
  ASSERT_NE(port, 0);
  m.replies_sent.Add(3);
  auto page = FetchMetricsPage("127.0.0.1", port, 2s);
  ASSERT_TRUE(page.ok()) << page.status.message();
  EXPECT_EQ(ParseExposition(page.value()).at("havrolincom_replies_sent_total"), 3);

  // A second endpoint on the same port cannot listen and says so.
  auto clash = MetricsEndpoint::Start("127.0.0.1", port, [] { return std::string(); });
  EXPECT_FALSE(clash.ok());
  EXPECT_FALSE(MetricsEndpoint::Start("localhost", 0, [] { return std::string(); }).ok());

  endpoint.value().reset();
  EXPECT_FALSE(FetchMetricsPage("127.0.0.1", port, 2s).ok());  // nobody listens any more
}

// Without the HTTP library there is no endpoint, and the error says which
// library is missing rather than blaming the address.
TEST(MetricsEndpointTest, MissingHttpLibraryIsALoadError) {
  auto endpoint =
      MetricsEndpoint::Start("127.0.0.1", 0, [] { return std::string(); }, "libhav-no-such-http-library.so.0");
  ASSERT_FALSE(endpoint.ok());
  EXPECT_EQ(endpoint.status.message().rfind("cannot load the HTTP library: libhav-no-such-http-library.so.0", 0), 0u)
      << endpoint.status.message();
}

}  // namespace
}  // namespace hav
