// Composition root: builds the service's long-lived objects from the settings
// and wires them into the tasks that `run` starts.
#pragma once

#include <csignal>

namespace hav {

// How the service run ended: the exit status, and whether a task was still
// running after the stop pause. Then the objects it uses were left alive, and
// the caller must end the process without unwinding anything more.
struct ServiceEnd {
  int status = 0;
  bool tasks_left = false;
};

// Loads the configuration, opens the database, runs until SIGINT/SIGTERM
// (which must be blocked in `stop_signals` already). A fatal start-up error
// has been written to standard error when the status is not 0.
ServiceEnd RunService(const char* argv0, const sigset_t& stop_signals);

// `havrolincom check`: reports configuration problems; 0 when clean, else 1.
int RunCheck(const char* argv0);

}  // namespace hav
