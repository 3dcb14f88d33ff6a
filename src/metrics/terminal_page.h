// Each terminal's health on the metrics page, and the `status --terminals`
// table an operator reads back from that page: one row per terminal seen,
// by address and by the way its frames came (radio or MQTT).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "metrics/terminals.h"

namespace hav {

// A terminal is silent while its last valid frame is older than
// `silent_after_s`, or when none came at all (only bad checksums).
bool IsSilent(int64_t last_frame, int64_t now_s, int64_t silent_after_s);

// The havrolincom_terminal_* families of `t` as of `now_s` (Unix time):
// HELP and TYPE once per family, samples of the terminals seen only.
void RenderTerminals(std::string& out, const TerminalStats& t, int64_t now_s, int64_t silent_after_s);

// "12 s", "5 min", "3 h", "4 d" since `then` (Unix time); "never" for 0.
std::string AgeText(int64_t then, int64_t now_s);

// The table of `status --terminals` from a metrics page, sorted by address,
// radio before MQTT; ages as of `now`.
std::string TerminalTable(std::string_view page, std::chrono::system_clock::time_point now);

// "terminals: 3 seen, 1 silent" from the samples of a page (ParseExposition).
std::string TerminalsLine(const std::map<std::string, double>& samples);

}  // namespace hav
