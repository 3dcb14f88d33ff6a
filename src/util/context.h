// The few process-wide services every task uses, created once in main and
// passed by reference: immutable settings, the service log, standard output and
// standard error, and the clock. Tests build one over temporary files, in-memory
// consoles and a FakeClock.
#pragma once

namespace hav {

struct Settings;
class ServiceLog;
class Console;
class Clock;

struct Context {
  const Settings& settings;
  ServiceLog& log;
  Console& out;  // standard output
  Console& err;  // standard error
  Clock& clock;
};

}  // namespace hav
