/*
 * Implements the status word. It loads the settings found from argv0, fetches the metrics page
 * from the configured endpoint, and prints either a summary or the terminal table. Each failure
 * prints one line and returns an LSB status code.
 */
#include "service/status_command.h"

#include <cstdio>
#include <string>

#include "metrics/status_report.h"
#include "metrics/terminal_page.h"
#include "setting/setup.h"
#include "util/clock.h"

namespace hav {
namespace {

// This is the time limit handed to FetchMetricsPage.
constexpr std::chrono::seconds kFetchLimit{3};

// An endpoint listening on every address is asked on loopback.
std::string AskAt(const std::string& listen) { return listen == "0.0.0.0" ? "127.0.0.1" : listen; }

}  // namespace

int RunStatus(const char* argv0, StatusView view) {
  auto finder = [argv0] { return CurrentPathOf(argv0); };
  auto loaded = LoadSettings("", finder);
  if (!loaded.ok()) {
    std::printf("%s\n", loaded.status.message().c_str());
    return kStatusUnknown;
  }
  const MetricsConfig& m = loaded.value().MetricsSetting;
  if (!m.Enable) {
    std::printf(
        "metrics are off ([metrics] Enable is not set in %sconf/app.ini); "
        "`systemctl status havrolincom` shows whether the service runs\n",
        loaded.value().ExeDir.c_str());
    return kStatusUnknown;
  }
  // The range is checked before the cast to uint16_t, which would otherwise wrap, for example
  // 65536 to 0.
  if (m.Port < 1 || m.Port > 65535) {
    std::printf("[metrics] Port = %d: not a port (1-65535)\n", m.Port);
    return kStatusUnknown;
  }
  const std::string host = AskAt(m.Listen);
  auto page = FetchMetricsPage(host, static_cast<uint16_t>(m.Port), kFetchLimit);
  if (!page.ok()) {
    std::printf("havrolincom is not running or not reachable: http://%s:%d/metrics: %s\n", host.c_str(), m.Port,
                page.status.message().c_str());
    return kStatusNotRunning;
  }
  const std::string text = view == StatusView::kTerminals ? TerminalTable(page.value(), WallClockNow())
                                                          : StatusSummary(page.value(), WallClockNow());
  std::fputs(text.c_str(), stdout);
  return kStatusRunning;
}

}  // namespace hav
