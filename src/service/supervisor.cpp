#include "service/supervisor.h"

namespace hav {

LinkSupervisor::~LinkSupervisor() {
  // Workers run for the life of the process; in tests they return by themselves.
  if (send_thread_.joinable()) send_thread_.join();
  if (broadcast_thread_.joinable()) broadcast_thread_.join();
}

void LinkSupervisor::ProtectRun(std::function<void()> send_worker, std::function<void()> broadcast_worker,
                                std::function<void()> reader_run, std::function<bool()> keep_running) {
  if (send_worker) send_thread_ = std::thread(std::move(send_worker));
  if (broadcast_worker) broadcast_thread_ = std::thread(std::move(broadcast_worker));
  while (keep_running()) {
    reader_run();
    clock_.SleepFor(std::chrono::seconds(1));
  }
}

}  // namespace hav
