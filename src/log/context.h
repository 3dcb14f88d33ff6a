// The process-wide services every task reports through, created once where the
// service is wired and passed by reference: the service log, the console echo
// (standard output and the Showlog setting) and the clock. Nothing else of the
// settings is here: each component takes an options value of its own with
// what it reads. Tests build one over a temporary log, an in-memory console
// and a FakeClock.
#pragma once

namespace hav {

class ServiceLog;
class ConsoleEcho;
class Clock;

struct Context {
  ServiceLog& log;
  const ConsoleEcho& echo;
  Clock& clock;
};

}  // namespace hav
