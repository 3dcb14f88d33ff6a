// The program object the service manager drives: the start callback runs
// `run`, which starts the long-running tasks that the settings ask for; the
// stop callback asks every task to stop, signals LinkStop and MqttStop, and
// gives the tasks one second.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "util/bounded_queue.h"
#include "util/status.h"

namespace hav {

struct Settings;
class Clock;

// The long-running tasks `run` may start. Each runs on a thread of its own
// and is handed that thread's stop token.
struct ProgramTasks {
  std::function<void(std::stop_token)> link_supervisor;                  // when comm PortName is set
  std::function<void(std::stop_token)> mqtt_bridge;                      // when MqttSetting.Enable
  std::function<void(std::stop_token, std::string, int32_t)> discovery;  // when Mdns_servicename is not blank
};

// Owns one thread per started task. The threads are joined by Stop (those
// that have ended within the pause) or by the destructor (all of them).
class Program {
 public:
  // LinkStop and MqttStop exist from construction on, so a stop request can
  // never find them missing, however early it arrives.
  Program(const Settings& settings, Clock& clock, ProgramTasks tasks);

  // Start callback: starts the tasks and returns at once.
  Status Start();
  // Stop callback: asks every task's stop token, puts one token into LinkStop,
  // then into MqttStop, then pauses 1 s; joins the tasks that have ended by
  // then. A task still running (stuck in a database call, say) is left to the
  // end of the process instead of holding the stop: see TasksLeft. A put that
  // finds its slot still full gives up after `put_limit`, so a token nobody
  // took can never keep the service from stopping.
  Status Stop(std::chrono::milliseconds put_limit = std::chrono::seconds(1));
  // Tasks that had not ended when Stop's pause was over. Whatever they use
  // must then stay alive until the process ends.
  size_t TasksLeft() const;
  // Tasks whose body has returned so far.
  size_t TasksEnded() const { return ended_count_->load(); }

  StopSignal& LinkStop() { return link_stop_; }
  StopSignal& MqttStop() { return mqtt_stop_; }

  // Starts the configured tasks (public for tests).
  void run();

 private:
  struct Task {
    std::jthread thread;
    // Shared with the thread, which may outlive the Program when left.
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void Launch(std::function<void(std::stop_token)> body);

  const Settings& settings_;
  Clock& clock_;
  ProgramTasks tasks_;
  StopSignal link_stop_{1};
  StopSignal mqtt_stop_{1};
  mutable std::mutex mu_;
  std::vector<Task> running_;
  size_t left_ = 0;
  std::shared_ptr<std::atomic<size_t>> ended_count_ = std::make_shared<std::atomic<size_t>>(0);
};

// "remove blanks at both ends" as the discovery name wants it: only 0x20.
std::string TrimBlanks(const std::string& s);

}  // namespace hav
