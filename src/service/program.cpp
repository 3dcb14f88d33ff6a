#include "service/program.h"

#include "setting/settings.h"
#include "util/clock.h"

namespace hav {

std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

Program::Program(const Settings& settings, Clock& clock, ProgramTasks tasks)
    : settings_(settings), clock_(clock), tasks_(std::move(tasks)) {}

Status Program::Start() {
  std::thread([this] { run(); }).detach();
  return {};
}

void Program::run() {
  if (!settings_.CommSetting.PortName.empty() && tasks_.link_supervisor) {
    std::thread(tasks_.link_supervisor).detach();
  }
  if (settings_.MqttSetting.Enable && tasks_.mqtt_bridge) {
    std::thread(tasks_.mqtt_bridge).detach();
  }
  std::string name = TrimBlanks(settings_.ServerSetting.Mdns_servicename);
  if (!name.empty() && tasks_.discovery) {
    std::thread(tasks_.discovery, name, settings_.ServerSetting.Mdns_serviceport).detach();
  }
}

Status Program::Stop(std::chrono::milliseconds put_limit) {
  link_stop_.PutFor(1, put_limit);
  mqtt_stop_.PutFor(1, put_limit);
  clock_.SleepFor(std::chrono::seconds(1));
  return {};
}

}  // namespace hav
