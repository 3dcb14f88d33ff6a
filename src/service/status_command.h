// `havrolincom status`: a short human summary of the running service, read
// from its metrics endpoint as [metrics] in conf/app.ini configures it.
#pragma once

namespace hav {

// Exit statuses, as LSB init scripts use them for "status".
inline constexpr int kStatusRunning = 0;     // the endpoint answered; summary printed
inline constexpr int kStatusNotRunning = 3;  // nothing answers at the configured address
inline constexpr int kStatusUnknown = 4;     // metrics are off, or the configuration cannot be read

int RunStatus(const char* argv0);

}  // namespace hav
