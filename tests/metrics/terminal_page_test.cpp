// The terminal series of the metrics page and the `status --terminals` table
// read back from such a page.
#include "metrics/terminal_page.h"

#include <gtest/gtest.h>

#include "metrics/health.h"
#include "metrics/status_report.h"

namespace hav {
namespace {

// Integer division drops the seconds, so the clock sits on a minute boundary: 1,765,000,000 / 60 =
// 29,416,666, and times 60 that is 1,764,999,960.
constexpr int64_t kNow = 1'765'000'000 / 60 * 60;

// TerminalTable takes a time point, so tests turn whole seconds since the epoch into one.
std::chrono::system_clock::time_point At(int64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

TEST(TerminalPageTest, SeriesOfTheTerminalsSeenWithSilenceAfterTheConfiguredTime) {
  Health h;
  h.terminals.Frame(FrameSource::kRadio, 5, kNow - 10);
  h.terminals.Repeat(FrameSource::kRadio, 5, kNow - 10);
  h.terminals.Readings(FrameSource::kRadio, 5, 35);
  h.terminals.ClockReply(FrameSource::kRadio, 5, kNow - 10);
  // 601 s before kNow is one second past silent_after_seconds (600), so address 12 reads silent,
  // while address 5, seen 10 s ago, does not.
  h.terminals.Frame(FrameSource::kMqtt, 12, kNow - 601);
  h.terminals.Reply(FrameSource::kMqtt, 12);
  h.metrics.silent_after_seconds = 600;
  // Pins the page's clock to kNow so the silence check does not depend on when the test runs.
  h.metrics.wall_now_s = [] { return kNow; };
  const std::string page = RenderPrometheus(h.metrics);
  // Chunks that span several lines also check that rows sit right after their TYPE header and in
  // this order. Address 12 never had a clock reply, so its last_clock_reply_seconds is 0.
  for (const char* line : {
           "# TYPE havrolincom_terminal_frames_total counter\n"
           "havrolincom_terminal_frames_total{address=\"5\",source=\"radio\"} 1\n"
           "havrolincom_terminal_frames_total{address=\"12\",source=\"mqtt\"} 1\n",
           "havrolincom_terminal_repeats_total{address=\"5\",source=\"radio\"} 1\n",
           "havrolincom_terminal_readings_total{address=\"5\",source=\"radio\"} 35\n",
           "havrolincom_terminal_replies_total{address=\"12\",source=\"mqtt\"} 1\n",
           "havrolincom_terminal_last_clock_reply_seconds{address=\"12\",source=\"mqtt\"} 0\n",
           "havrolincom_terminal_repeats_last_hour{address=\"5\",source=\"radio\"} 1\n",
           "# TYPE havrolincom_terminal_silent gauge\n"
           "havrolincom_terminal_silent{address=\"5\",source=\"radio\"} 0\n"
           "havrolincom_terminal_silent{address=\"12\",source=\"mqtt\"} 1\n",
           "havrolincom_terminal_silent_after_seconds 600\n",
       }) {
    EXPECT_NE(page.find(line), std::string::npos) << line;
  }
  // A terminal that never reported must not appear on the page.
  EXPECT_EQ(page.find("address=\"6\""), std::string::npos);
  // The frame series of both terminals must share a single TYPE header, so the header is counted
  // across the whole page.
  size_t headers = 0;
  for (size_t at = page.find("# TYPE havrolincom_terminal_frames_total"); at != std::string::npos;
       at = page.find("# TYPE havrolincom_terminal_frames_total", at + 1)) {
    ++headers;
  }
  EXPECT_EQ(headers, 1u);
  // Parses the rendered page back and summarises it, so rendering and parsing are checked against
  // each other.
  EXPECT_EQ(TerminalsLine(ParseExposition(page)), "terminals: 2 seen, 1 silent\n");
}

// A then of 0 reads as never. Ages are truncated, not rounded, so 3599 s is 59 min, and a time in
// the future shows 0 s.
TEST(TerminalPageTest, AgesAsAnOperatorReadsThem) {
  struct Case {
    int64_t then;
    const char* want;
  } const cases[] = {{0, "never"},
                     {kNow, "0 s"},
                     {kNow - 59, "59 s"},
                     {kNow - 300, "5 min"},
                     {kNow - 3599, "59 min"},
                     {kNow - 3 * 3600, "3 h"},
                     {kNow - 3 * 86400, "3 d"},
                     {kNow + 5, "0 s"}};
  for (const Case& c : cases) EXPECT_EQ(AgeText(c.then, kNow), c.want) << c.then;
}

TEST(TerminalPageTest, TableSortedByAddressThenSourceWithRatesAgesAndSilence) {
  TerminalStats t;
  t.Frame(FrameSource::kMqtt, 5, kNow - 12);
  // Eight frames and one repeat in the last hour give rep/1h 1/8 = 12.5%. The single MQTT frame,
  // with no repeat, gives 0.0%.
  for (int i = 0; i < 8; ++i) t.Frame(FrameSource::kRadio, 5, kNow - 300);
  t.Repeat(FrameSource::kRadio, 5, kNow - 300);
  t.KeyReport(FrameSource::kRadio, 5);
  t.Reply(FrameSource::kRadio, 5);
  t.ClockReply(FrameSource::kRadio, 5, kNow - 300);
  t.Frame(FrameSource::kRadio, 2, kNow - 3 * 3600);  // counted, but outside the last hour
  t.BadChecksum(FrameSource::kRadio, 30);            // never a valid frame
  std::string page;
  // With a silence limit of 1800 s, address 2 (seen 10800 s ago) and address 30 (never a valid
  // frame) are flagged SILENT, while address 5 at 300 s is not. A row with no frame in the last
  // hour shows '-' for its rate.
  RenderTerminals(page, t, kNow, 1800);
  // Rows sort by address, and within address 5 radio comes before mqtt.
  EXPECT_EQ(
      TerminalTable(page, At(kNow)),
      "address  source   frames  repeats  rep/1h   bad  readings   keys  replies  last seen  clock reply\n"
      "      2  radio         1        0       -     0         0      0        0  3 h        never       SILENT\n"
      "      5  radio         8        1   12.5%     0         0      1        1  5 min      5 min\n"
      "      5  mqtt          1        0    0.0%     0         0      0        0  12 s       never\n"
      "     30  radio         0        0       -     1         0      0        0  never      never       SILENT\n");
  // A page that holds no terminal series gives a single notice instead of a header.
  EXPECT_EQ(TerminalTable("havrolincom_start_time_seconds 1\n", At(kNow)), "no terminal seen yet\n");
}

}  // namespace
}  // namespace hav
