/*
 * Starts the configured long-running tasks on threads of their own and stops them within a bounded
 * time. Each thread shares an ended flag and the common ended counter with the Program through
 * shared pointers, so a thread that Stop detaches can still write them after the Program is gone.
 */
#include "service/program.h"

#include "setting/settings.h"
#include "util/clock.h"

namespace hav {

std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  // A name that is empty or all blanks trims to "", which run takes to mean no discovery.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

Program::Program(const Settings& settings, Clock& clock, ProgramTasks tasks)
    : settings_(settings), clock_(clock), tasks_(std::move(tasks)) {}

Status Program::Start() {
  run();
  return {};
}

void Program::Launch(std::function<void(std::stop_token)> body) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The counter's shared pointer is copied into the thread rather than reached through this, so a
  // detached thread never touches the Program.
  std::jthread thread([body = std::move(body), ended, count = ended_count_](std::stop_token stop) {
    body(stop);
    ended->store(true);
    ++*count;
  });
  std::lock_guard lock(mu_);
  running_.push_back(Task{std::move(thread), std::move(ended)});
}

void Program::run() {
  if (!settings_.CommSetting.PortName.empty() && tasks_.link_supervisor) Launch(tasks_.link_supervisor);
  if (settings_.MqttSetting.Enable && tasks_.mqtt_bridge) Launch(tasks_.mqtt_bridge);
  std::string name = TrimBlanks(settings_.ServerSetting.Mdns_servicename);
  if (!name.empty() && tasks_.discovery) {
    const int32_t port = settings_.ServerSetting.Mdns_serviceport;
    Launch([discovery = tasks_.discovery, name, port](std::stop_token stop) { discovery(stop, name, port); });
  }
}

Status Program::Stop(std::chrono::milliseconds put_limit) {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(running_);
  }
  for (Task& t : tasks) t.thread.request_stop();
  link_stop_.PutFor(1, put_limit);
  mqtt_stop_.PutFor(1, put_limit);
  // This is a fixed one-second pause on the injected clock; any task that has not set its flag by
  // then is detached and counted.
  clock_.SleepFor(std::chrono::seconds(1));
  size_t left = 0;
  for (Task& t : tasks) {
    if (t.ended->load()) {
      t.thread.join();
    } else {
      t.thread.detach();  // joining could wait forever
      ++left;
    }
  }
  std::lock_guard lock(mu_);
  left_ += left;
  return {};
}

size_t Program::TasksLeft() const {
  std::lock_guard lock(mu_);
  return left_;
}

}  // namespace hav
