// The simulator's run: moves bytes between the line and the engine until the
// frames are sent and answered, then reports the summary.
#pragma once

#include <atomic>
#include <ostream>
#include <string>

#include "sim/engine.h"
#include "sim/sim_link.h"
#include "sim/sim_options.h"

namespace havsim {

// Exit status: 0 every frame answered correctly, 1 mismatches or lost frames,
// 2 the line failed.
int RunOnLink(const SimOptions& options, SimLink& link, std::ostream& out, const std::atomic<int>& interrupts);

std::string SummaryText(const EngineStats& s, double seconds);
std::string SummaryJson(const EngineStats& s, const EngineOptions& o, double seconds);

}  // namespace havsim
