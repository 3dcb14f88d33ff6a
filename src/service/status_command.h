// `havrolincom status`: a short human summary of the running service, read
// from its metrics endpoint as [metrics] in conf/app.ini configures it.
#pragma once

namespace hav {

// Exit statuses, as LSB init scripts use them for "status".
inline constexpr int kStatusRunning = 0;     // the endpoint answered; summary printed
inline constexpr int kStatusNotRunning = 3;  // nothing answers at the configured address
inline constexpr int kStatusUnknown = 4;     // metrics are off, or the configuration cannot be read

// kSummary: the short summary; kTerminals (`status --terminals`): the table
// of each terminal seen.
enum class StatusView { kSummary, kTerminals };
int RunStatus(const char* argv0, StatusView view = StatusView::kSummary);

}  // namespace hav
