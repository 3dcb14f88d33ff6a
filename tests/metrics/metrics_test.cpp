// The metrics page: what the endpoint serves, how `status` and the STATUS=
// line read it back.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "metrics/endpoint.h"
#include "metrics/metrics.h"
#include "metrics/status_report.h"

namespace hav {
namespace {

using namespace std::chrono_literals;

// Renders t, in seconds since the epoch, as local "YYYY-MM-DD HH:MM:SS", so expectations built
// from it follow the test machine's time zone.
std::string LocalStamp(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Metrics after a little traffic on /dev/ttyS1.
void SomeTraffic(ServiceMetrics& m) {
  // With the summary's now 3725 s later, uptime reads 1 h 2 min.
  m.start_time_seconds = 1'700'000'000;
  m.link_port = "/dev/ttyS1";
  m.link_up.Set(1);
  m.link_runs.Add(3);
  // 1200 + 34 frames make the 1,234 received that the summary and STATUS= line show.
  m.frames[0xF0].Add(1200);
  m.frames[0xF8].Add(34);
  m.bad_checksums.Add(2);
  m.duplicates.Add(5);
  // Index 0 is the kind the page labels reply and index 2 heartbeat; their sum, 1240, is the
  // replies_sent_total line.
  m.radio_sent[0].Add(1234);
  m.radio_sent[2].Add(6);
  // Three report calls and one command poll give the summary's 4 calls, and the failed poll its 1
  // error.
  m.db_calls[static_cast<size_t>(DbOp::kReport)].Add(3);
  m.db_calls[static_cast<size_t>(DbOp::kCommandPoll)].Add(1);
  m.db_errors[static_cast<size_t>(DbOp::kCommandPoll)].Add(1);
  // Index 0 is labelled op="report": 0.0005, 0.003 and 0.04 s land one each in the 0.001, 0.005
  // and 0.05 buckets, so the cumulative counts read 1, 2, 3 and the sum is 0.0435.
  for (std::chrono::nanoseconds d : {500us, 3000us, 40000us}) m.db_latency[0].Observe(d);
  m.db_latency[static_cast<size_t>(DbOp::kCommandPoll)].Observe(45s);
  // At start plus 3725 s this success is 25 s old in the summary.
  m.db.Succeeded(1'700'003'700);
  // Idle reopens and read-error restarts are reported apart: 1 idle reopen, 1 restart after
  // faults.
  m.link_restarts[static_cast<size_t>(LinkRestart::kIdle)].Add(1);
  m.link_restarts[static_cast<size_t>(LinkRestart::kReadError)].Add(1);
  m.lost_address_busy.Add(2);
  // Shed count and depth are callbacks read at render time; 3 shed frames show as lost
  // send_queue_full and depth 7 as the send queue.
  m.send_queue_shed = [] { return uint64_t{3}; };
  // Ten seconds before the summary's now, hence "last 0 min 10 s ago".
  m.last_frame_received.Set(1'700'003'715);
  m.send_queue_depth = [] { return size_t{7}; };
  m.version = "0.1";
}

TEST(MetricsPage, RendersEveryFamilyAndParsesBack) {
  ServiceMetrics m;
  SomeTraffic(m);
  const std::string page = RenderPrometheus(m);
  // ParseExposition keys each series by its full name with labels, so the lookups below must match
  // the label text exactly.
  const auto s = ParseExposition(page);
  EXPECT_EQ(s.at("havrolincom_frames_received_total{code=\"0xf0\"}"), 1200);
  EXPECT_EQ(s.at("havrolincom_frames_received_total{code=\"0xf8\"}"), 34);
  EXPECT_EQ(s.count("havrolincom_frames_received_total{code=\"0xf1\"}"), 0u);  // codes never seen are left out
  EXPECT_EQ(s.at("havrolincom_link_up{port=\"/dev/ttyS1\"}"), 1);
  EXPECT_EQ(s.at("havrolincom_queue_depth{queue=\"send\"}"), 7);
  EXPECT_EQ(s.at("havrolincom_queue_depth{queue=\"broadcast\"}"), 0);  // no queue wired
  // Histogram buckets are cumulative and end in +Inf, one series per operation.
  const std::string report = "havrolincom_db_call_duration_seconds_bucket{op=\"report\",le=";
  EXPECT_EQ(s.at(report + "\"0.001\"}"), 1);
  EXPECT_EQ(s.at(report + "\"0.005\"}"), 2);
  EXPECT_EQ(s.at(report + "\"0.05\"}"), 3);
  EXPECT_EQ(s.at(report + "\"+Inf\"}"), 3);
  const std::string poll = "havrolincom_db_call_duration_seconds_bucket{op=\"command_poll\",le=";
  EXPECT_EQ(s.at(poll + "\"30\"}"), 0);  // a 45 s call is within the last bound
  EXPECT_EQ(s.at(poll + "\"60\"}"), 1);
  EXPECT_EQ(s.at("havrolincom_db_call_duration_seconds_count{op=\"report\"}"), 3);
  // 0.0005 + 0.003 + 0.04 = 0.0435 s; the tolerance absorbs floating-point rounding.
  EXPECT_NEAR(s.at("havrolincom_db_call_duration_seconds_sum{op=\"report\"}"), 0.0435, 1e-6);
  const std::pair<const char*, double> lines[] = {
      {"havrolincom_db_calls_total{op=\"report\"}", 3},
      {"havrolincom_db_errors_total{op=\"command_poll\"}", 1},
      {"havrolincom_db_errors_total{op=\"key\"}", 0},
      {"havrolincom_db_up", 1},
      {"havrolincom_db_last_success_seconds", 1'700'003'700},
      {"havrolincom_frames_lost_total{reason=\"address_busy\"}", 2},
      {"havrolincom_frames_lost_total{reason=\"send_queue_full\"}", 3},
      {"havrolincom_frames_lost_total{reason=\"broadcast_queue_full\"}", 0},
      {"havrolincom_frames_lost_total{reason=\"too_slow\"}", 0},
      {"havrolincom_radio_frames_sent_total{kind=\"reply\"}", 1234},
      {"havrolincom_radio_frames_sent_total{kind=\"heartbeat\"}", 6},
      {"havrolincom_replies_sent_total", 1240},  // every kind, as before the split
      {"havrolincom_link_restarts_total{reason=\"idle\"}", 1},
      {"havrolincom_link_restarts_total{reason=\"read_error\"}", 1},
      {"havrolincom_build_info{version=\"0.1\"}", 1},
  };
  for (const auto& [key, want] : lines) EXPECT_EQ(s.at(key), want) << key;
  EXPECT_EQ(s.count("havrolincom_db_last_error_info"), 0u);  // no failure yet
  // Every family has its HELP and TYPE once.
  std::map<std::string, int> types;
  // Each "# TYPE " line names a family up to the next space; counting them catches a family typed
  // twice.
  for (size_t at = page.find("# TYPE "); at != std::string::npos; at = page.find("# TYPE ", at + 1)) {
    ++types[page.substr(at + 7, page.find(' ', at + 7) - at - 7)];
  }
  for (const auto& [family, n] : types) EXPECT_EQ(n, 1) << family;
  for (const auto& [key, value] : s) {
    const std::string family = key.substr(0, key.find('{'));
    // A series counts as typed by its name before the labels or, for histogram parts such as
    // _bucket, _sum and _count, by that name without its last underscore suffix.
    const bool typed = types.count(family) || types.count(family.substr(0, family.rfind('_')));
    EXPECT_TRUE(typed) << key;
  }
  for (const char* family :
       {"havrolincom_start_time_seconds gauge", "havrolincom_frames_received_total counter",
        "havrolincom_db_call_duration_seconds histogram", "havrolincom_mqtt_messages_total counter"}) {
    EXPECT_NE(page.find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family;
  }
}

TEST(MetricsPage, StatusSummaryAndStatusLine) {
  ServiceMetrics m;
  SomeTraffic(m);
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000 + 3725);
  std::string summary = StatusSummary(RenderPrometheus(m), now);
  for (const char* want : {"(up 1 h 2 min)", "link:     up on /dev/ttyS1, 1 restart(s) after faults, 1 idle reopen(s)",
                           "frames:   1,234 received, 2 bad checksum(s), 5 duplicate(s); last 0 min 10 s ago",
                           "replies:  1,234 sent, 0 write failure(s); last never", "0 command(s), 6 heartbeat(s) sent",
                           "lost:     2 address busy, 3 send queue full, 0 broadcast queue full, 0 too slow",
                           "database: 4 call(s), 1 error(s)", "; last success 0 min 25 s ago",
                           "queues:   send 7, broadcast 0", "mqtt:     off", "watchdog: every task makes progress"}) {
    EXPECT_NE(summary.find(want), std::string::npos) << want << "\n" << summary;
  }
  EXPECT_EQ(summary.find("unreachable"), std::string::npos) << summary;
  m.tasks.emplace_back("send worker");
  // emplace_back returns the new task, so its stalled gauge is set in place; only stalled tasks
  // are named in the watchdog line.
  m.tasks.emplace_back("frame dispatch").stalled.Set(1);
  // Registers a text that later error messages have masked, as the password case of the STATUS=
  // table shows with ***.
  m.db.HideInErrors("s3cret");
  m.db.Failed(1'700'003'710, "Access denied (password s3cret)");
  // Two failures in a row: the summary dates unreachable from the first, at 1,700,003,710, shows
  // the message of the latest, and the last success stays 25 s ago.
  m.db.Failed(1'700'003'720, "Can't connect to server on '127.0.0.1' (111)");
  summary = StatusSummary(RenderPrometheus(m), now);
  const std::string since = LocalStamp(1'700'003'710);  // the first failure
  for (const std::string& want : {std::string("; last success 0 min 25 s ago"),
                                  "          unreachable since " + since.substr(0, 10) + " " + since.substr(11) +
                                      ": Can't connect to server on '127.0.0.1' (111)",
                                  std::string("watchdog: no progress in frame dispatch\n")}) {
    EXPECT_NE(summary.find(want), std::string::npos) << want << "\n" << summary;
  }
}

// The STATUS= line is the state as of now: a table of states.
TEST(MetricsPage, StatusLineFromTheCurrentState) {
  // Only the time of day: the STATUS= line gives the failure time as hh:mm:ss.
  const std::string at = LocalStamp(1'700'003'710).substr(11);  // hh:mm:ss
  struct Case {
    const char* name;
    std::function<void(ServiceMetrics&)> state;
    std::string want;
  };
  // Each case starts from SomeTraffic, which already records one database success, then applies
  // its own changes.
  const Case cases[] = {
      {"no call yet", [](ServiceMetrics&) {}, "link up on /dev/ttyS1 · 1,234 frames · database ok"},
      {"up", [](ServiceMetrics& m) { m.db.Succeeded(1'700'003'700); },
       "link up on /dev/ttyS1 · 1,234 frames · database ok"},
      {"failing since the first failure",
       [](ServiceMetrics& m) {
         m.db.Succeeded(1'700'003'700);
         m.db.Failed(1'700'003'710, "first");
         // The since time stays at the first failure, 1,700,003,710, while the message is this
         // latest one.
         m.db.Failed(1'700'003'790, "Can't connect (111)");
       },
       "link up on /dev/ttyS1 · 1,234 frames · database unreachable since " + at + ": Can't connect (111)"},
      {"password never shown",
       [](ServiceMetrics& m) {
         m.db.HideInErrors("pw9");
         // The hidden text inside the message is replaced by ***.
         m.db.Failed(1'700'003'710, "login pw9 refused");
       },
       "link up on /dev/ttyS1 · 1,234 frames · database unreachable since " + at + ": login *** refused"},
      {"up again",
       [](ServiceMetrics& m) {
         m.db.Failed(1'700'003'710, "gone");
         m.db.Succeeded(1'700'003'711);
       },
       "link up on /dev/ttyS1 · 1,234 frames · database ok"},
      {"link down, MQTT",
       [](ServiceMetrics& m) {
         m.link_up.Set(0);
         // With MQTT enabled but not connected the line gains "MQTT not connected"; link_up 0
         // turns up into down.
         m.mqtt_enabled = true;
       },
       "link down on /dev/ttyS1 · 1,234 frames · database ok · MQTT not connected"},
      {"a task stalled",
       [](ServiceMetrics& m) {
         m.tasks.emplace_back("send worker");
         m.tasks.emplace_back("frame dispatch").stalled.Set(1);
         // Stalled tasks are listed in the order added, joined by commas; the unstalled send
         // worker is left out.
         m.tasks.emplace_back("MQTT bridge").stalled.Set(1);
       },
       "link up on /dev/ttyS1 · 1,234 frames · database ok · no progress in frame dispatch, MQTT bridge"},
  };
  for (const Case& c : cases) {
    ServiceMetrics m;
    SomeTraffic(m);
    c.state(m);
    EXPECT_EQ(StatusLine(m), c.want) << c.name;
    // StatusLine must not change the state it reads, so a second call gives the same text.
    EXPECT_EQ(StatusLine(m), c.want) << c.name << " (a second line says the same)";
  }
}

TEST(MetricsPage, GroupDigits) {
  // Commas go every three digits counted from the right; numbers under 1000 get none.
  const std::pair<uint64_t, const char*> cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(GroupDigits(n), want);
}

TEST(MetricsEndpointTest, ServesTheCurrentPageOnGetMetricsOnly) {
  ServiceMetrics m;
  // Port 0 lets the system choose a free port, which port() then reports; the page function
  // captures m by reference and runs at each request.
  auto endpoint = MetricsEndpoint::Start("127.0.0.1", 0, [&m] { return RenderPrometheus(m); });
  ASSERT_TRUE(endpoint.ok()) << endpoint.status.message();
  const uint16_t port = endpoint.value()->port();
  ASSERT_NE(port, 0);
  // Added after Start yet seen in the fetched page, because rendering happens per request.
  m.radio_sent[0].Add(3);
  auto page = FetchMetricsPage("127.0.0.1", port, 2s);
  ASSERT_TRUE(page.ok()) << page.status.message();
  EXPECT_EQ(ParseExposition(page.value()).at("havrolincom_replies_sent_total"), 3);

  // A second endpoint on the same port cannot listen and says so.
  auto clash = MetricsEndpoint::Start("127.0.0.1", port, [] { return std::string(); });
  EXPECT_FALSE(clash.ok());
  EXPECT_FALSE(MetricsEndpoint::Start("localhost", 0, [] { return std::string(); }).ok());

  // Resetting the owning pointer destroys the endpoint, which stops listening on the port.
  endpoint.value().reset();
  EXPECT_FALSE(FetchMetricsPage("127.0.0.1", port, 2s).ok());  // nobody listens any more
}

// Without the HTTP library there is no endpoint, and the error says which
// library is missing rather than blaming the address.
TEST(MetricsEndpointTest, MissingHttpLibraryIsALoadError) {
  // The fourth argument names the HTTP shared library to load; a name that cannot be loaded makes
  // Start fail.
  auto endpoint = MetricsEndpoint::Start(
      "127.0.0.1", 0, [] { return std::string(); }, "libhav-no-such-http-library.so.0");
  ASSERT_FALSE(endpoint.ok());
  // rfind from position 0 matches only at the start, so this checks that the message begins with
  // the load error and library name.
  EXPECT_EQ(endpoint.status.message().rfind("cannot load the HTTP library: libhav-no-such-http-library.so.0", 0), 0u)
      << endpoint.status.message();
}

// The database server new connections go to: one series on the page and one
// line of the summary; the STATUS= line stays as it was.
TEST(MetricsPage, DatabaseServerInUse) {
  ServiceMetrics m;
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
  // Without a db_server callback the page has no server series at all.
  EXPECT_EQ(RenderPrometheus(m).find("havrolincom_db_server_info"), std::string::npos);
  const std::string line = StatusLine(m);
  std::string server = "127.0.0.1:3307";
  // The callback captures server by reference and is read at render time, so changing server below
  // changes the next render.
  m.db_server = [&server] { return server; };
  EXPECT_NE(RenderPrometheus(m).find("# TYPE havrolincom_db_server_info gauge\n"
                                     "havrolincom_db_server_info{server=\"127.0.0.1:3307\"} 1\n"),
            std::string::npos);
  server = "[::1]:3306";
  const std::string summary = StatusSummary(RenderPrometheus(m), now);
  // Fresh metrics have no success, hence "never"; the server line follows, indented under the
  // database line, with the IPv6 address bracketed as given.
  EXPECT_NE(summary.find("; last success never\n          server in use: [::1]:3306\n"), std::string::npos) << summary;
  // The STATUS= line leaves the server out, so it matches the one taken before the callback was
  // set.
  EXPECT_EQ(StatusLine(m), line);
}

}  // namespace
}  // namespace hav
