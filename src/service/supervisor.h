// The link supervisor: owns SendQueue and BroadcastQueue, starts the send
// worker and the broadcast and relay worker, then runs the serial reader again
// and again, one run at a time, with a 1 s pause after each end. It is the only
// place that (re)starts the reader, so one reader at most owns the radio port.
#pragma once

#include <functional>
#include <thread>

#include "linkstate/link_state.h"
#include "util/clock.h"

namespace hav {

class LinkSupervisor {
 public:
  explicit LinkSupervisor(Clock& clock) : clock_(clock) {}
  ~LinkSupervisor();

  SendQueue& send_queue() { return send_queue_; }
  BroadcastQueue& broadcast_queue() { return broadcast_queue_; }

  // Starts the workers, then loops: reader_run(); pause 1 s; again. When
  // `keep_running` says no (the link task is asked to stop), joins the
  // workers, which must end by then on a stop of their own, and returns.
  void ProtectRun(
      std::function<void()> send_worker, std::function<void()> broadcast_worker, std::function<void()> reader_run,
      std::function<bool()> keep_running = [] { return true; });

 private:
  void JoinWorkers();

  Clock& clock_;
  SendQueue send_queue_{kQueueCapacity};
  BroadcastQueue broadcast_queue_{kQueueCapacity};
  std::thread send_thread_, broadcast_thread_;
};

}  // namespace hav
