// The status page and its JSON view: outside texts escaped in both, silent
// terminals marked, no password shown, and the endpoint's routes and
// headers as a browser gets them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "metrics/endpoint.h"
#include "metrics/status_page.h"
#include "metrics/status_view.h"
#include "support/loopback_http.h"
#include "util/unique_fd.h"

namespace hav {
namespace {

// Integer division then multiplication by 60 puts kT0 on a whole minute, so per-minute slots line
// up exactly.
constexpr int64_t kT0 = 1'765'000'000 / 60 * 60;
// Port name and error line carry markup, quotes, an ampersand, a backslash and a control byte,
// outside texts the pages must escape.
constexpr char kHostilePort[] = "/dev/tty<script>alert('x')</script>";
constexpr char kHostileLine[] = "[2025/12/06 10:00:00] bad \"frame\" <img src=x onerror=alert(1)> & \\ \x01 end";

// Health as of kT0 + 120 with a silent limit of 60 s: terminal 5 last heard
// 120 s before, terminal 7 exactly 60 s before by radio and now by MQTT.
struct StatusFixture : ::testing::Test {
  StatusFixture() {
    health.metrics.link_port = kHostilePort;
    health.metrics.version = "1.0";
    health.terminals.Frame(FrameSource::kRadio, 5, kT0);
    health.terminals.Frame(FrameSource::kRadio, 7, kT0 + 60);
    health.terminals.Frame(FrameSource::kMqtt, 7, kT0 + 120);
    wiring.db_host = "db.local:3306";
    // Silent means no frame for more than 60 s before the view's time.
    wiring.silent_after_s = 60;
  }
  // The view is taken 120 s after kT0, with one recent error line.
  StatusView View() { return MakeStatusView(health, wiring, kT0 + 120, {kHostileLine}); }
  Health health;
  StatusWiring wiring;
};

TEST(StatusEscapeTest, HtmlAndJsonEscapeEveryCharacterThatCouldBreakOut) {
  // HTML escaping covers &, <, >, double and single quotes and leaves multi-byte UTF-8 untouched.
  EXPECT_EQ(HtmlEscape("a&b<c>d\"e'f 错"), "a&amp;b&lt;c&gt;d&quot;e&#39;f 错");
  EXPECT_EQ(JsonEscape("q\"b\\n\nt\tc\x01\x1f\x7f 错"), "q\\\"b\\\\n\\u000at\\u0009c\\u0001\\u001f\\u007f 错");
}

TEST_F(StatusFixture, HtmlShowsOutsideTextsEscapedAndMarksTheSilentTerminal) {
  const std::string html = RenderStatusHtml(View());
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_NE(html.find("down: /dev/tty&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("bad &quot;frame&quot; &lt;img src=x onerror=alert(1)&gt; &amp; \\"), std::string::npos);
  // The only script is the page's own file; no style attribute anywhere.
  EXPECT_EQ(html.find("<script"), html.find("<script src=\"/status.js\" defer></script>"));
  EXPECT_EQ(html.find("<script"), html.rfind("<script"));
  EXPECT_EQ(html.find("style="), std::string::npos);
  // Terminal 5, last heard 120 s before the view, exceeds the 60 s limit and gets the silent class
  // and mark.
  EXPECT_NE(html.find("<tr class=\"silent\" data-address=\"5\" data-source=\"radio\">"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"mark\">silent</span> 2 min ago"), std::string::npos);
  // Heard from 60 s ago (exactly the limit) is not silent yet.
  EXPECT_NE(html.find("<tr data-address=\"7\" data-source=\"radio\">"), std::string::npos);
  // Radio and MQTT frames from one address give separate rows, told apart by data-source.
  EXPECT_NE(html.find("<tr data-address=\"7\" data-source=\"mqtt\">"), std::string::npos);
  // The legend gives the 60 s limit in minutes.
  EXPECT_NE(html.find("Silent: no frame for more than 1 min."), std::string::npos);
  EXPECT_NE(html.find("<meta name=\"viewport\""), std::string::npos);
}

TEST_F(StatusFixture, JsonCarriesTheSameViewEscaped) {
  const std::string json = RenderStatusJson(View());
  // Inside JSON strings angle brackets and single quotes stay literal; only JSON's own specials
  // are escaped.
  EXPECT_NE(json.find(R"("link_port":"/dev/tty<script>alert('x')</script>")"), std::string::npos) << json;
  EXPECT_NE(
      json.find(R"("errors":["[2025/12/06 10:00:00] bad \"frame\" <img src=x onerror=alert(1)> & \\ \u0001 end"])"),
      std::string::npos)
      << json;
  EXPECT_NE(json.find(R"({"address":5,"source":"radio",)"), std::string::npos);
  const auto silent = [&](int address, const char* source) {
    const size_t at = json.find(std::string("{\"address\":") + std::to_string(address) + ",\"source\":\"" + source);
    // Reads the four characters after "silent": in that row, so false shows as "fals".
    return at == std::string::npos ? std::string("absent") : json.substr(json.find("\"silent\":", at) + 9, 4);
  };
  EXPECT_EQ(silent(5, "radio"), "true");
  EXPECT_EQ(silent(7, "radio"), "fals");
  EXPECT_EQ(silent(7, "mqtt"), "fals");
  // Sixty slots end at the view's minute: terminal 5's frame two minutes earlier sits at index 57,
  // followed by two empty slots.
  std::string strip5 = "\"silent\":true,\"frames_per_minute\":[";
  for (int i = 0; i < 57; ++i) strip5 += "0,";
  EXPECT_NE(json.find(strip5 + "1,0,0]}"), std::string::npos) << json;
}

TEST_F(StatusFixture, TheDatabaseShowsItsAddressAndStateButNoPassword) {
  health.metrics.db.HideInErrors("s3cret!");
  // The failure is 20 s before the view, matching "unreachable since 20 s ago".
  health.metrics.db.Failed(kT0 + 100, "Access denied for user 'hav' (using password s3cret!)");
  const StatusView v = View();
  for (const std::string& page : {RenderStatusHtml(v), RenderStatusJson(v)}) {
    // Neither page carries the hidden text, yet both show the configured host and port.
    EXPECT_EQ(page.find("s3cret"), std::string::npos) << page;
    EXPECT_NE(page.find("db.local:3306"), std::string::npos);
  }
  EXPECT_NE(RenderStatusHtml(v).find("<dd class=\"bad\">unreachable since 20 s ago · db.local:3306</dd>"),
            std::string::npos);
}

TEST(ActivityStripTest, OneBarPerActiveMinuteScaledToTheBusiest) {
  TerminalRow r;
  // Bars sit 2 units apart with width 1.6, so slot 30 is at x 60 and slot 59 at x 118.
  r.frames_per_minute[0] = 1;
  r.frames_per_minute[30] = 10;
  r.frames_per_minute[59] = 5;
  r.frames_last_hour = 16;
  // Heights scale to the busiest minute over 20 units: 1 of 10 gives height 2 at y 18, 10 gives 20
  // at y 0, 5 gives 10 at y 10.
  const std::string svg = ActivityStrip(r);
  EXPECT_NE(svg.find("<rect x=\"0\" y=\"18\" width=\"1.6\" height=\"2\"/>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("<rect x=\"60\" y=\"0\" width=\"1.6\" height=\"20\"/>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("<rect x=\"118\" y=\"10\" width=\"1.6\" height=\"10\"/>"), std::string::npos) << svg;
  // The caption uses frames_last_hour as given and the busiest minute's count.
  EXPECT_NE(svg.find("16 frames in the last hour, at most 10 a minute"), std::string::npos);
  // A terminal heard only by bad checksums has an empty strip, not a division by zero.
  EXPECT_EQ(ActivityStrip(TerminalRow{}).find("<rect x"), std::string::npos);
}

TEST(StatusEndpointTest, ServesThePageItsAssetsAndDataWithStrictHeadersAndNothingElse) {
  auto endpoint = MetricsEndpoint::Start(
      "127.0.0.1", 0,
      MetricsEndpoint::Views{[] { return std::string("havrolincom_up 1\n"); },
                             [] { return std::string("<p>page</p>"); }, [] { return std::string("{\"now\":1}"); }});
  ASSERT_TRUE(endpoint.ok()) << endpoint.status.message();
  const uint16_t port = endpoint.value()->port();
  const struct {
    const char* path;
    const char* type;
    const char* body;
  } routes[] = {
      {"/", "text/html; charset=utf-8", "<p>page</p>"},
      {"/status.json", "application/json", "{\"now\":1}"},
      {"/status.css", "text/css; charset=utf-8", "svg.strip"},
      {"/status.js", "text/javascript; charset=utf-8", "/status.json"},
      {"/metrics", "text/plain; version=0.0.4; charset=utf-8", "havrolincom_up 1"},
  };
  // The stylesheet and script bodies come from the endpoint itself, not from the callbacks; the
  // test only spots a known piece of each.
  for (const auto& r : routes) {
    SCOPED_TRACE(r.path);
    const std::string answer = testing::LoopbackHttp(port, "GET", r.path);
    // Either HTTP version is accepted in the status line.
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 200") || answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find(std::string("\r\nContent-Type: ") + r.type + "\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nContent-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
                          "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                          "frame-ancestors 'none'\r\n"),
              std::string::npos);
    EXPECT_NE(answer.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos);
    EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos);
    // The body is searched only after the blank line that ends the headers.
    EXPECT_NE(answer.find(r.body, answer.find("\r\n\r\n")), std::string::npos);
  }
  // HEAD answers 200 with the headers but no body.
  const std::string head = testing::LoopbackHttp(port, "HEAD", "/");
  EXPECT_NE(head.find(" 200 "), std::string::npos) << head;
  EXPECT_EQ(head.find("<p>page"), std::string::npos);
  // Paths must match exactly: other names, a trailing slash or different case all give 404.
  for (const char* path : {"/index.html", "/status.json/", "/STATUS.JSON", "/metrics/"}) {
    EXPECT_NE(testing::LoopbackHttp(port, "GET", path).find(" 404 "), std::string::npos) << path;
  }
  // POST on a known path gets 405 rather than 404.
  EXPECT_NE(testing::LoopbackHttp(port, "POST", "/").find(" 405 "), std::string::npos);

  // An endpoint made for the metrics alone has no status page.
  auto metrics_only = MetricsEndpoint::Start("127.0.0.1", 0, [] { return std::string("x 1\n"); });
  ASSERT_TRUE(metrics_only.ok());
  for (const char* path : {"/", "/status.json", "/status.js"}) {
    EXPECT_NE(testing::LoopbackHttp(metrics_only.value()->port(), "GET", path).find(" 404 "), std::string::npos)
        << path;
  }
}

}  // namespace
}  // namespace hav
