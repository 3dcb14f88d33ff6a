// The program object the service manager drives: the start callback launches
// `run`, which starts the long-running tasks that the settings ask for; the stop
// callback signals LinkStop and MqttStop and gives the tasks one second.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/bounded_queue.h"
#include "util/status.h"

namespace hav {

struct Settings;
class Clock;

// The long-running tasks `run` may start. Each runs on a thread of its own.
struct ProgramTasks {
  std::function<void()> link_supervisor;                  // when comm PortName is set
  std::function<void()> mqtt_bridge;                      // when MqttSetting.Enable
  std::function<void(std::string, int32_t)> discovery;    // when Mdns_servicename is not blank
};

class Program {
 public:
  // LinkStop and MqttStop exist from construction on, so a stop request can
  // never find them missing, however early it arrives.
  Program(const Settings& settings, Clock& clock, ProgramTasks tasks);

  // Start callback: launches `run` and returns at once.
  Status Start();
  // Stop callback: one token into LinkStop, then into MqttStop, then a 1 s
  // pause. A put that finds its slot still full gives up after `put_limit`, so
  // a token nobody took can never keep the service from stopping.
  Status Stop(std::chrono::milliseconds put_limit = std::chrono::seconds(1));

  StopSignal& LinkStop() { return link_stop_; }
  StopSignal& MqttStop() { return mqtt_stop_; }

  // The body of the `run` task (public for tests).
  void run();

 private:
  const Settings& settings_;
  Clock& clock_;
  ProgramTasks tasks_;
  StopSignal link_stop_{1};
  StopSignal mqtt_stop_{1};
};

// "remove blanks at both ends" as the discovery name wants it: only 0x20.
std::string TrimBlanks(const std::string& s);

}  // namespace hav
