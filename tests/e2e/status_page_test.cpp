// The status page in a real browser: headless Chromium loads it from the
// running service (radio link on a pty, the private database), lets its
// script refresh it from /status.json under the page's own
// Content-Security-Policy, and the rendered DOM must show both terminals with
// the silent one marked. A screenshot is left beside the test executable.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "e2e/service_fixture.h"
#include "support/loopback_http.h"
#include "support/loopback_port.h"
#include "util/unique_fd.h"

namespace hav::e2e {
namespace {

namespace fs = std::filesystem;

// The body of GET path on the loopback port; empty on any failure.
std::string HttpGet(uint16_t port, const std::string& path) {
  return testing::HttpBody(testing::LoopbackHttp(port, "GET", path));
}

// Chromium from Debian, when installed.
std::string Chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// Standard output of a command line run through the shell.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class StatusPageTest : public ServiceTest {
 protected:
  // Chromium headless, bounded in time, with a profile of its own in the
  // service's directory; its log lines go to browser.log there.
  std::string Browser(const std::string& args) {
    return RunCommand(
        "timeout -k 5 60 " + chromium_ + " --headless=new --no-sandbox --disable-gpu --no-first-run " +
        "--disable-dev-shm-usage --hide-scrollbars --enable-logging=stderr --user-data-dir=" + dir_.path() +
        "chromium " + args + " http://127.0.0.1:" + std::to_string(port_) + "/ 2>>" + dir_.path() + "browser.log");
  }
  std::string chromium_ = Chromium();
  uint16_t port_ = static_cast<uint16_t>(testing::ClosedPort());
};

TEST_F(StatusPageTest, ChromiumShowsBothTerminalsWithTheSilentOneMarked) {
  if (chromium_.empty()) GTEST_SKIP() << "chromium is not installed (Debian package chromium): no browser check";
  ASSERT_NO_FATAL_FAILURE(StartService(
      Framing::kPlain, 0,
      "[metrics]\nEnable = true\nListen = 127.0.0.1\nPort = " + std::to_string(port_) + "\nSilentAfter = 1s\n"));
  modem_->Send(havsim::WeightReport(5, 0x21, {{LocalTime(2024, 3, 15, 10, 20, 30), 1234, 0xA0}}));
  ASSERT_TRUE(modem_->ReadFrame(Ms(5000))) << "no acknowledgement";
  ASSERT_TRUE(
      WaitFor([&] { return HttpGet(port_, "/status.json").find("\"silent\":true") != std::string::npos; }, Ms(5000)))
      << HttpGet(port_, "/status.json");

  // Terminal 9 keeps talking while the browser looks, so it stays heard from.
  std::atomic<bool> talking{true};
  std::thread terminal9([&] {
    for (uint8_t tailer = 0x40; talking; ++tailer) {
      modem_->Send(havsim::ClockRequest(9, tailer));
      modem_->ReadFrame(Ms(1000));
      std::this_thread::sleep_for(Ms(300));
    }
  });
  ASSERT_TRUE(
      WaitFor([&] { return HttpGet(port_, "/status.json").find("\"address\":9") != std::string::npos; }, Ms(5000)));
  // The virtual time lets the page's script refresh it once from /status.json.
  const std::string dom = Browser("--virtual-time-budget=7000 --dump-dom");
  const fs::path shot = fs::read_symlink("/proc/self/exe").parent_path() / "status-page.png";
  fs::remove(shot);
  Browser("--window-size=412,900 --screenshot=" + shot.string());
  talking = false;
  terminal9.join();

  EXPECT_NE(dom.find("<tr class=\"silent\" data-address=\"5\" data-source=\"radio\">"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<span class=\"mark\">silent</span>"), std::string::npos);
  EXPECT_NE(dom.find("<tr data-address=\"9\" data-source=\"radio\">"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<dd class=\"ok\">up on " + modem_->port() + "</dd>"), std::string::npos);
  // The script ran and refreshed the page: the policy let it and its fetch through.
  EXPECT_NE(dom.find("<p id=\"updated\">refreshed "), std::string::npos) << dom;
  const std::string browser_log = dir_.Read("browser.log");
  EXPECT_EQ(browser_log.find("Content Security Policy"), std::string::npos) << browser_log;
  EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u) << "no screenshot: " << browser_log;
  StopService();
}

}  // namespace
}  // namespace hav::e2e
