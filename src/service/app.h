// Composition root: builds the service's long-lived objects from the settings
// and wires them into the tasks that `run` starts.
#pragma once

#include <csignal>

namespace hav {

// Loads the configuration, opens the database, runs until SIGINT/SIGTERM
// (which must be blocked in `stop_signals` already). Returns the exit status.
int RunService(const char* argv0, const sigset_t& stop_signals);

// `havrolincom check`: reports configuration problems; 0 when clean, else 1.
int RunCheck(const char* argv0);

}  // namespace hav
