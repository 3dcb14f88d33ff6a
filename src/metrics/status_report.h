// `havrolincom status`: fetches the metrics page of the running service and
// turns it into a short human summary: the ages an operator asks for first
// (last frame, last reply, last database success) and the stalled tasks.
// Also the systemd STATUS= line, made from the live metrics.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "metrics/metrics.h"
#include "util/status.h"

namespace hav {

// GET /metrics from host:port over HTTP/1.0; the body when the answer is 200.
Result<std::string> FetchMetricsPage(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

// Samples of an exposition page by "name" or "name{labels}" as written.
std::map<std::string, double> ParseExposition(std::string_view page);

// The lines `status` prints for a page, as of `now`.
std::string StatusSummary(std::string_view page, std::chrono::system_clock::time_point now);

// "link up on /dev/ttyS1 · 1,234 frames · database ok", or with the database
// failing "... · database unreachable since 10:42:07: <error>" (local time),
// and "... · no progress in <task>" while the watchdog sees a task stalled:
// the state as of now, not a change since an earlier line.
std::string StatusLine(const ServiceMetrics& m);

}  // namespace hav
