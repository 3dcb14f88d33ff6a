/*
 * Runs the serial reader in a restart loop on the caller's thread, with the send and broadcast
 * workers on threads of their own, and joins those workers both when the loop ends and on
 * destruction.
 */
#include "service/supervisor.h"

namespace hav {

LinkSupervisor::~LinkSupervisor() { JoinWorkers(); }

void LinkSupervisor::JoinWorkers() {
  if (send_thread_.joinable()) send_thread_.join();
  if (broadcast_thread_.joinable()) broadcast_thread_.join();
}

void LinkSupervisor::ProtectRun(std::function<void()> send_worker, std::function<void()> broadcast_worker,
                                std::function<void()> reader_run, std::function<bool()> keep_running) {
  if (send_worker) send_thread_ = std::thread(std::move(send_worker));
  if (broadcast_worker) broadcast_thread_ = std::thread(std::move(broadcast_worker));
  while (keep_running()) {
    reader_run();
    if (!keep_running()) break;  // a stop ends the task now, not after the pause
    clock_.SleepFor(std::chrono::seconds(1));
  }
  JoinWorkers();
}

}  // namespace hav
